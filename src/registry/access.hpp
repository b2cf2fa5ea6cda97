#pragma once
// Who may reach a tunnel, as its owner asked when registering: the client networks let in
// (none: every address) and the user-id/password pairs of HTTP Basic authentication (none: no
// sign-in). The passwords are not kept: only a keyed SHA-256 of each "user:password" under a
// key drawn for this tunnel alone, compared in constant time, so a memory dump holds nothing
// that works on another tunnel or anywhere else.
//
// Immutable once made; safe to share between threads.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "http/basic_auth.hpp"
#include "http/cidr.hpp"

namespace quorvan::registry {

class Access {
 public:
  enum class Verdict { kAllowed, kForbidden, kUnauthorized };

  // Fails (kind kInvalidArgument) with "allow_ip: bad entry \"…\"" or "basic_auth: …" (see
  // http::CheckCredentials); an empty list of either leaves that rule off.
  static Result<std::shared_ptr<const Access>> Make(
      const std::vector<http::BasicCredentials>& users, const std::vector<std::string>& allowIP);

  // The network rule first (kForbidden), then the sign-in (kUnauthorized): exactly one
  // Authorization value carrying a known pair passes. `clientAddress` is the visitor's address
  // as the server reckons it (trusted proxies honoured).
  Verdict Check(std::string_view clientAddress,
                std::span<const std::string_view> authorization) const;

  bool HasBasicAuth() const { return !digests_.empty(); }
  bool HasAllowIP() const { return !allowed_.Empty(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest digest(std::string_view userColonPassword) const;

  std::array<unsigned char, 32> key_{};
  std::vector<Digest> digests_;
  http::NetList allowed_;
};

using AccessPtr = std::shared_ptr<const Access>;

}  // namespace quorvan::registry
