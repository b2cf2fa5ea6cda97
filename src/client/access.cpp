/*
 * Validates the --basic-auth and --allow-ip client flags, copies them into the registration
 * request, and checks that the server's registration answer lists each kind of rule that was asked
 * for. CheckAccessFlags runs on the raw flags first; AddAccess builds the request from them, and
 * CheckAppliedAccess is the last check after registration.
 */
#include "client/access.hpp"

#include <algorithm>

#include "http/basic_auth.hpp"
#include "http/cidr.hpp"

namespace quorvan::client {

namespace proto = protocol;

Status CheckAccessFlags(const std::vector<std::string>& basicAuth,
                        const std::vector<std::string>& allowIP) {
  for (const auto& entry : basicAuth) {
    // The entry itself is left out of this message, unlike --allow-ip below, because it holds a
    // password.
    if (auto parsed = http::ParseUserPassword(entry); !parsed) {
      return Fail("invalid value for flag --basic-auth: " + parsed.error().Message() +
                      " (use --basic-auth user:password)",
                  ErrorKind::kUsage);
    }
  }
  for (const auto& entry : allowIP) {
    auto nets = http::NetList::Parse(entry);
    // An entry that parses but yields no networks is refused just like one that fails to parse.
    if (!nets || nets->Empty()) {
      const std::string why = nets ? "no network given" : nets.error().Message();
      return Fail("invalid value \"" + entry + "\" for flag --allow-ip: " + why +
                      " (use an address or a CIDR network such as 203.0.113.0/24 or 2001:db8::/32)",
                  ErrorKind::kUsage);
    }
  }
  return {};
}

void AddAccess(const config::ClientConfig& cfg, proto::RegisterData& want) {
  for (const auto& entry : cfg.BasicAuth) {
    // Checked when the flags were read; a value that slipped past is left out, and the
    // answer's check below then refuses to serve.
    if (auto parsed = http::ParseUserPassword(entry)) {
      // An entry that does not parse adds nothing here.
      want.BasicAuth.emplace_back(parsed->User, parsed->Password);
    }
  }
  // The allow-list goes to the server as the raw flag strings, one per flag.
  want.AllowIP = cfg.AllowIP;
}

Status CheckAppliedAccess(const config::ClientConfig& cfg,
                          const proto::RegisteredData& registered) {
  const auto applied = [&](std::string_view rule) {
    return std::find(registered.Access.begin(), registered.Access.end(), rule) !=
           registered.Access.end();
  };
  const auto refuse = [&](std::string_view flag) {
    return Fail("the server at " + cfg.Server + " does not support " + std::string(flag) +
                    "; the service was not exposed (upgrade the server, or run without " +
                    std::string(flag) + ")",
                ErrorKind::kRefused);
  };
  // Only the presence of each rule kind in registered.Access is checked, not its contents; a flag
  // that was never given needs no support from the server.
  if (!cfg.BasicAuth.empty() && !applied(proto::kAccessBasicAuth)) return refuse("--basic-auth");
  if (!cfg.AllowIP.empty() && !applied(proto::kAccessAllowIP)) return refuse("--allow-ip");
  return {};
}

}  // namespace quorvan::client
