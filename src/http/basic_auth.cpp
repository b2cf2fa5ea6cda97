/*
 * Parses and checks HTTP Basic credentials. ParseBasicAuthorization checks the scheme word,
 * decodes the token with a strict base64 reader and splits the result at its first colon.
 * ParseUserPassword splits a typed pair and then applies CheckCredentials. The header path does
 * not apply CheckCredentials, so an empty user or password comes back as decoded.
 */
#include "http/basic_auth.hpp"

#include <openssl/evp.h>

#include "http/text.hpp"

namespace quorvan::http {

namespace {

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with padding, nothing else: EVP_DecodeBlock alone skips blanks and does not
// say how much of its output was padding.
std::optional<std::string> decodeBase64(std::string_view text) {
  // Four characters make 3 bytes, and only the last one or two may be '='; a '=' anywhere earlier
  // fails the character check below.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!isBase64Char(text[i])) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes, always 3 per 4 characters: "YWI=" gives n = 3,
  // and the resize drops the one padding byte to leave 2.
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

bool hasControl(std::string_view s) {
  for (const unsigned char c : s) {
    // Bytes 0x80 and above pass, so UTF-8 text is allowed.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

BasicCredentials splitAtColon(std::string_view text, std::size_t colon) {
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value) {
  value = TrimBlanks(value);
  const auto space = value.find(' ');
  // Exactly one space character ends the scheme word, which is compared case-insensitively.
  if (space == std::string_view::npos || !EqualFold(value.substr(0, space), "Basic")) {
    return std::nullopt;
  }
  const auto decoded = decodeBase64(TrimBlanks(value.substr(space + 1)));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return splitAtColon(*decoded, colon);
}

Result<BasicCredentials> ParseUserPassword(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Fail("expected user:password", ErrorKind::kInvalidArgument);
  }
  auto credentials = splitAtColon(text, colon);
  if (auto ok = CheckCredentials(credentials); !ok) return std::unexpected(ok.error());
  return credentials;
}

Status CheckCredentials(const BasicCredentials& c) {
  if (c.User.empty()) return Fail("the user name is empty", ErrorKind::kInvalidArgument);
  if (c.Password.empty()) return Fail("the password is empty", ErrorKind::kInvalidArgument);
  if (c.User.find(':') != std::string::npos) {
    return Fail("the user name contains a colon", ErrorKind::kInvalidArgument);
  }
  if (hasControl(c.User) || hasControl(c.Password)) {
    return Fail("control characters are not allowed", ErrorKind::kInvalidArgument);
  }
  return {};
}

}  // namespace quorvan::http
