#pragma once
// The ACME settings of `ssl-renew`, read from the environment (which the .env file fills):
//   ACME_SERVER         ACME directory URL; empty: lego's default (Let's Encrypt)
//   ACME_DNS_PROVIDER   lego's DNS provider; default arvancloud (ARVAN_API_KEY), any other
//                       takes its own variables from the environment lego inherits
//   ACME_DNS_RESOLVERS  resolvers lego checks the TXT records with (host:port, comma or blank
//                       separated); empty: the system's
//   LEGO_EXTRA_ARGS     more lego options, split on blanks
// A value that does not parse is an error naming the setting; nothing falls back silently.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace quorvan::certrenew {

inline constexpr char kDefaultDNSProvider[] = "arvancloud";

struct AcmeSettings {
  std::string Server;
  std::string DNSProvider = kDefaultDNSProvider;
  std::vector<std::string> Resolvers;
  std::vector<std::string> ExtraArgs;
};

quorvan::Result<AcmeSettings> AcmeSettingsFromEnv();

}  // namespace quorvan::certrenew
