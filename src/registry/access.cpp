/*
 * Builds a tunnel's visitor rules once and checks each request against them. Make parses every
 * allow_ip entry into one network list, draws a fresh random key only when there are users, and
 * keeps a keyed digest of each "user:password" under it. Check applies the network rule before the
 * sign-in, then digests the presented pair under the same key and compares it with the stored
 * ones.
 */
#include "registry/access.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "store/crypto.hpp"

namespace quorvan::registry {

Result<std::shared_ptr<const Access>> Access::Make(const std::vector<http::BasicCredentials>& users,
                                                   const std::vector<std::string>& allowIP) {
  auto access = std::make_shared<Access>();
  for (const auto& entry : allowIP) {
    auto nets = http::NetList::Parse(entry);
    if (!nets) return Fail(nets.error().Wrap("allow_ip"));
    access->allowed_.Add(*nets);
  }
  // The key must be drawn before the loop below, because digest reads key_; with no users no key
  // is drawn and no digest is made.
  if (!users.empty() && RAND_bytes(access->key_.data(), static_cast<int>(access->key_.size())) != 1) {
    return Fail("basic_auth: no random key");
  }
  for (const auto& user : users) {
    if (auto ok = http::CheckCredentials(user); !ok) return Fail(ok.error().Wrap("basic_auth"));
    access->digests_.push_back(access->digest(user.User + ":" + user.Password));
  }
  return access;
}

Access::Digest Access::digest(std::string_view userColonPassword) const {
  const std::string mac = store::HMACSHA256(
      std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()), userColonPassword);
  Digest out{};
  // Copies at most the 32 bytes a Digest holds; a shorter result would leave the tail zero.
  std::copy_n(mac.begin(), std::min(mac.size(), out.size()), out.begin());
  return out;
}

Access::Verdict Access::Check(std::string_view clientAddress,
                              std::span<const std::string_view> authorization) const {
  if (HasAllowIP() && !allowed_.Contains(clientAddress)) return Verdict::kForbidden;
  if (!HasBasicAuth()) return Verdict::kAllowed;
  // Both no Authorization value and several of them count as not signed in, so a request cannot
  // offer two pairs at once.
  if (authorization.size() != 1) return Verdict::kUnauthorized;
  const auto given = http::ParseBasicAuthorization(authorization.front());
  if (!given) return Verdict::kUnauthorized;
  const Digest want = digest(given->User + ":" + given->Password);
  // Every stored pair is compared, so the time taken says nothing about which one is near.
  int matches = 0;
  for (const auto& d : digests_) matches |= CRYPTO_memcmp(d.data(), want.data(), d.size()) == 0;
  return matches != 0 ? Verdict::kAllowed : Verdict::kUnauthorized;
}

}  // namespace quorvan::registry
