#pragma once
// The `.env` file grammar, as a pure function over the file's text (no environment access).
//
//   # comment                     export NAME=value           NAME: value (":" also separates)
//   NAME=unquoted value # comment NAME='literal $X \n'        NAME="line\nbreak ${EARLIER}"
//
// Statements are separated by any whitespace; "export" plus blanks before a name is skipped.
// A name is letters, digits, "_" and "." (each byte classified as a Latin-1 character; blanks
// inside are kept, trailing blanks dropped). Values:
//   - single-quoted: literal, may span lines;
//   - double-quoted: \n -> line feed, \r -> carriage return, \<c> -> c except before "$";
//     then $NAME / ${NAME} expansion; may span lines;
//   - unquoted: to the end of the line, minus a trailing comment (the last "#" that follows a
//     blank), trimmed of blanks; then expansion.
// Expansion uses only values given by earlier statements of the same text (never the process
// environment); "\$" keeps a literal "$"; names are [A-Z0-9_]+ so "$lower" stays as written.
// Blanks are tab, vertical tab, form feed, carriage return, space, U+0085 and U+00A0.
//
// Failure: an invalid name character ("unexpected character %q in variable name near %q") or a
// quoted value without its closing quote ("unterminated quoted value %s") rejects the whole
// text; callers apply nothing from a rejected file.

#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::config {

// Every assignment of `text`; when a name occurs twice, the later statement wins.
Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text);

}  // namespace quorvan::config
