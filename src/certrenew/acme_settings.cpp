/*
 * Reads the ssl-renew ACME settings from the environment and validates each value before storing
 * it: the server URL, the DNS provider code, the resolver list and the extra lego options. An
 * empty variable keeps the default. The first bad value ends the read with a kUsage error that
 * names the variable and the expected form.
 */
#include "certrenew/acme_settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"

namespace quorvan::certrenew {
namespace {

std::string envValue(const char* key) {
  const char* v = std::getenv(key);
  // An unset variable reads as empty, like one that is set to nothing.
  return v != nullptr ? Trimmed(v) : std::string();
}

// Splits on any run of separator characters and drops empty pieces: "a, ,b" with ", " gives "a"
// and "b".
std::vector<std::string> words(std::string_view s, std::string_view separators) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t start = s.find_first_not_of(separators, at);
    if (start == std::string_view::npos) break;
    std::size_t end = s.find_first_of(separators, start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    at = end;
  }
  return out;
}

constexpr std::string_view kBlanks = " \t\r\n";

bool validServer(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const std::string_view host = rest.substr(0, rest.find('/'));
  return !host.empty() && host.find_first_of(std::string(kBlanks) + "@") == std::string_view::npos &&
         url.find_first_of(kBlanks) == std::string_view::npos;
}

// lego's provider codes are lower-case words ("arvancloud", "exec", "route53").
bool validProvider(std::string_view code) {
  // A code starting with '-' is refused, as it would read as an option.
  if (code.empty() || code.front() == '-') return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// host:port, with an IPv6 host in brackets.
bool validResolver(std::string_view r) {
  std::string_view host, port;
  if (r.starts_with('[')) {
    const std::size_t close = r.find(']');
    if (close == std::string_view::npos || close + 1 >= r.size() || r[close + 1] != ':') {
      return false;
    }
    host = r.substr(1, close - 1);
    port = r.substr(close + 2);
  } else {
    const std::size_t colon = r.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = r.substr(0, colon);
    port = r.substr(colon + 1);
    // Without brackets the host may not hold a colon, so a bare IPv6 form such as "::1:53" is
    // refused: its host "::1" still holds colons.
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (host.empty() || host.find_first_of("/@") != std::string_view::npos) return false;
  int n = 0;
  // The port must be all digits within 1..65535. "53" passes, while "53x", "0" and an empty port
  // fail.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return ec == std::errc() && end == port.data() + port.size() && n >= 1 && n <= 65535;
}

// Options ssl-renew sets itself; a second value from LEGO_EXTRA_ARGS would contradict them.
constexpr std::array<std::string_view, 13> kOwnOptions = {
    "--accept-tos", "-a", "--email", "-m", "--dns", "--domains", "-d",
    "--path", "--server", "-s", "--dns.resolvers", "--renew-days", "--renew-force"};

// "--server=x" and "--server" both give "--server", so either spelling of a reserved option is
// caught.
std::string_view optionName(std::string_view word) { return word.substr(0, word.find('=')); }

// A setting the operator must correct: the subcommand stops with status 2, like any other.
quorvan::Error usage(std::string message) {
  return quorvan::Error(std::move(message), ErrorKind::kUsage);
}

}  // namespace

quorvan::Result<AcmeSettings> AcmeSettingsFromEnv() {
  AcmeSettings s;
  s.Server = envValue("ACME_SERVER");
  if (!s.Server.empty() && !validServer(s.Server)) {
    return Fail(usage("ACME_SERVER=\"" + s.Server +
                 "\": expected the http(s) URL of an ACME directory, such as "
                 "https://acme-v02.api.letsencrypt.org/directory"));
  }
  if (std::string provider = envValue("ACME_DNS_PROVIDER"); !provider.empty()) {
    if (!validProvider(provider)) {
      return Fail(usage("ACME_DNS_PROVIDER=\"" + provider +
                   "\": expected a lego DNS provider code, such as arvancloud or exec"));
    }
    s.DNSProvider = provider;
  }
  for (std::string& r : words(envValue("ACME_DNS_RESOLVERS"), ", \t\r\n")) {
    if (!validResolver(r)) {
      return Fail(usage("ACME_DNS_RESOLVERS: \"" + r +
                   "\": expected host:port, such as 1.1.1.1:53 or [2606:4700:4700::1111]:53"));
    }
    s.Resolvers.push_back(std::move(r));
  }
  s.ExtraArgs = words(envValue("LEGO_EXTRA_ARGS"), kBlanks);
  // Only the first word must look like an option; later words may be the values of options.
  if (!s.ExtraArgs.empty() && !s.ExtraArgs.front().starts_with('-')) {
    return Fail(usage("LEGO_EXTRA_ARGS: \"" + s.ExtraArgs.front() +
                 "\": expected lego options, starting with one such as --key-type"));
  }
  // Every word is checked, values included, against the options the renewal sets itself.
  for (const std::string& word : s.ExtraArgs) {
    const std::string_view name = optionName(word);
    if (std::find(kOwnOptions.begin(), kOwnOptions.end(), name) != kOwnOptions.end()) {
      return Fail(usage("LEGO_EXTRA_ARGS: " + std::string(name) +
                   " is set by ssl-renew itself (ACME_EMAIL, ACME_SERVER, ACME_DNS_PROVIDER, "
                   "ACME_DNS_RESOLVERS, DOMAIN)"));
    }
  }
  return s;
}

}  // namespace quorvan::certrenew
