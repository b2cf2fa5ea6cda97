#pragma once
// White space as people type it into forms: ASCII blanks plus the Unicode space characters
// (NBSP, NEL, the U+2000 block, ideographic space, …). Used to trim names, phones and codes.

#include <string>
#include <string_view>

namespace quorvan::phone {

// True for the Unicode White_Space characters.
bool IsSpace(char32_t rune);

// `text` without leading and trailing white space (UTF-8 aware; invalid bytes are kept).
std::string_view TrimSpace(std::string_view text);
inline std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// Decodes one UTF-8 character at `pos`; returns its length, or 0 (with rune U+FFFD) for an
// invalid or truncated sequence.
std::size_t DecodeRune(std::string_view text, std::size_t pos, char32_t& rune);

}  // namespace quorvan::phone
