#pragma once
// The `.env` file grammar, as a pure function over the file's text (no environment access).
//
//   # comment                     export NAME=value           NAME: value (":" also separates)
//   NAME=unquoted value # comment NAME='literal $X \n'        NAME="line\nbreak ${EARLIER}"
//
// Statements are separated by any whitespace; "export" plus blanks before a name is skipped.
// A name is letters, digits, "_" and "." (each byte classified as a Latin-1 character; blanks
// after it are dropped). Values:
//   - single-quoted: literal, may span lines;
//   - double-quoted: \n -> line feed, \r -> carriage return, \<c> -> c except before "$";
//     then $NAME / ${NAME} expansion; may span lines;
//   - unquoted: to the end of the line, minus a trailing comment (the last "#" that follows a
//     blank), trimmed of blanks; then expansion.
// Expansion uses only values given by earlier statements of the same text (never the process
// environment); "\$" keeps a literal "$"; names are [A-Z0-9_]+ so "$lower" stays as written.
// Blanks are tab, vertical tab, form feed, carriage return, space, U+0085 and U+00A0.
//
// Failure rejects the whole text, with "line N: " and what is wrong: "line without =" (a
// statement that ends, or meets the end of the text, before its "=" or ":"), "invalid variable
// name (…)" (an empty name, a blank inside it, a character names may not hold) or
// "unterminated quoted value". No message quotes the text itself, which may hold secrets.
// Callers apply nothing from a rejected file.

#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::config {

// Every assignment of `text`; when a name occurs twice, the later statement wins.
Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text);

}  // namespace quorvan::config
