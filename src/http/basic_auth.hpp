#pragma once
// HTTP Basic authentication (RFC 7617): reading the credentials out of an Authorization value
// and checking a user-id/password pair is one that the scheme can carry. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::http {

struct BasicCredentials {
  std::string User;
  std::string Password;
};

// The credentials of an Authorization value "Basic <base64 of user:password>" (the scheme in
// any case, blanks around the token allowed); nullopt for another scheme, base64 that is not
// strict standard base64 with its padding, or a decoded text without a colon. The user-id ends
// at the first colon; the password may contain more.
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value);

// "user:password" as a person writes it on a command line.
// Fails (kind kInvalidArgument) as CheckCredentials does, or "expected user:password" without
// a colon.
Result<BasicCredentials> ParseUserPassword(std::string_view text);

// A user-id and password a browser can send: neither empty, no control characters, and no
// colon in the user-id (the password ends where the user-id's colon says).
Status CheckCredentials(const BasicCredentials& credentials);

}  // namespace quorvan::http
