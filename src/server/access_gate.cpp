/*
 * Turns a registration's visitor rules into a shared registry::Access, names the rules in force
 * for the registration answer, and builds the refusal a visitor gets at a protected tunnel.
 * AccessRules runs at registration. Its result, null or not, is what AppliedAccess reports.
 * AccessRefusal takes non-null rules and a request head and returns either nothing or a ready 403
 * or 401 answer.
 */
#include "server/access_gate.hpp"

#include <boost/range/iterator_range.hpp>

namespace quorvan::server {

namespace bhttp = boost::beast::http;

Result<registry::AccessPtr> AccessRules(const protocol::RegisterData& wanted) {
  // With neither credentials nor networks asked for, the result is a null pointer, so the tunnel
  // stays open and AppliedAccess returns an empty list.
  if (wanted.BasicAuth.empty() && wanted.AllowIP.empty()) return registry::AccessPtr{};
  std::vector<http::BasicCredentials> users;
  users.reserve(wanted.BasicAuth.size());
  for (const auto& entry : wanted.BasicAuth) users.push_back({entry.User, entry.Password});
  auto made = registry::Access::Make(users, wanted.AllowIP);
  if (!made) return Fail(made.error());
  return *made;
}

std::vector<std::string> AppliedAccess(const registry::AccessPtr& rules) {
  std::vector<std::string> applied;
  if (!rules) return applied;
  if (rules->HasBasicAuth()) applied.emplace_back(protocol::kAccessBasicAuth);
  if (rules->HasAllowIP()) applied.emplace_back(protocol::kAccessAllowIP);
  return applied;
}

std::optional<http::WireResponse> AccessRefusal(const registry::Access& rules,
                                                std::string_view visitorAddress,
                                                const bhttp::request_header<>& head) {
  std::vector<std::string_view> authorization;
  // Every Authorization field is collected, not only the first, so Check sees each one the request
  // carries; none gives an empty list.
  for (const auto& field : boost::make_iterator_range(head.equal_range(bhttp::field::authorization))) {
    authorization.push_back(field.value());
  }
  // kUnauthorized breaks out of the switch so that the 401 and its Basic challenge are built after
  // it.
  switch (rules.Check(visitorAddress, authorization)) {
    case registry::Access::Verdict::kAllowed:
      return std::nullopt;
    case registry::Access::Verdict::kForbidden:
      return http::PlainText(bhttp::status::forbidden, "access from this address is not allowed");
    case registry::Access::Verdict::kUnauthorized:
      break;
  }
  auto res = http::PlainText(bhttp::status::unauthorized, "authentication required");
  res.set(bhttp::field::www_authenticate,
          "Basic realm=\"" + std::string(kAccessRealm) + "\", charset=\"UTF-8\"");
  return res;
}

}  // namespace quorvan::server
