/*
 * Checks and redacts PostgreSQL connection URLs. schemeLength marks where the authority begins,
 * and userPassword finds the password between the authority's first ':' and its last '@'.
 * RedactDatabaseURL masks that span and every "password=" query parameter. CheckDatabaseURL lets
 * libpq's PQconninfoParse judge the URL, checks the port values itself, and scrubs the password
 * out of libpq's reason before returning it.
 */
#include "config/database_url.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstdint>
#include <memory>

#include "common/text.hpp"

namespace quorvan::config {
namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view kHidden = "xxxxx";

std::size_t schemeLength(std::string_view url) {
  for (std::string_view scheme : kSchemes) {
    if (url.starts_with(scheme)) return scheme.size();
  }
  return 0;
}

// Where the password of the user part lies ([begin, end) of `url`); empty when there is none.
std::pair<std::size_t, std::size_t> userPassword(std::string_view url, std::size_t start) {
  const std::size_t authorityEnd = std::min(url.find_first_of("/?", start), url.size());
  const std::string_view authority = url.substr(start, authorityEnd - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {0, 0};
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {0, 0};
  return {start + colon + 1, start + at};
}

// libpq reads ports only when it connects; a mistyped one is caught with the rest of the URL.
Status checkPorts(const PQconninfoOption* options) {
  // The port value may be a comma-separated list. An empty entry passes, and any other entry must
  // be a whole decimal from 1 to 65535; "5432,,99999" fails on "99999".
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "port" || o->val == nullptr) continue;
    std::string_view ports = o->val;
    for (;;) {
      const auto comma = ports.find(',');
      const std::string_view port = ports.substr(0, comma);
      std::uint32_t n = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
      if (!port.empty() && (ec != std::errc() || end != port.data() + port.size() || n < 1 ||
                            n > 65535)) {
        return Fail("invalid port \"" + std::string(port) + "\"");
      }
      if (comma == std::string_view::npos) break;
      ports.remove_prefix(comma + 1);
    }
  }
  return {};
}

}  // namespace

std::string RedactDatabaseURL(std::string_view url) {
  const std::size_t start = schemeLength(url);
  // Text that is not such a URL is shown as nothing of itself.
  if (start == 0) return "(hidden)";
  std::string out(url);
  // The query first: its positions lie after the user part's.
  if (const std::size_t query = out.find('?', start); query != std::string::npos) {
    std::size_t pos = query + 1;
    while (pos < out.size()) {
      std::size_t end = out.find('&', pos);
      if (end == std::string::npos) end = out.size();
      if (std::string_view(out).substr(pos, end - pos).starts_with("password=")) {
        const std::size_t value = pos + std::string_view("password=").size();
        // The replaced span runs to the '&' or the end, and end moves to just after the mask, so
        // "?password=secret&x=1" becomes "?password=xxxxx&x=1" and the scan goes on at "x=1".
        out.replace(value, end - value, kHidden);
        end = value + kHidden.size();
      }
      pos = end + 1;
    }
  }
  // The query edits lie after the authority, so the positions found here in the edited text are
  // still right.
  if (auto [begin, end] = userPassword(out, start); end > begin) {
    out.replace(begin, end - begin, kHidden);
  }
  return out;
}

Status CheckDatabaseURL(std::string_view url) {
  if (schemeLength(url) == 0) return Fail("it must start with postgresql:// or postgres://");
  const std::string text(url);
  char* raw = nullptr;
  // Both the option array and libpq's error message are released on every return path.
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
      PQconninfoParse(text.c_str(), &raw), PQconninfoFree);
  std::unique_ptr<char, void (*)(void*)> message(raw, PQfreemem);
  // A URL that parses is still checked for ports, which libpq would otherwise reject only when it
  // connects.
  if (options) return checkPorts(options.get());
  std::string reason = message ? message.get() : "cannot be parsed";
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  // libpq quotes the URL, or the part it could not read, in its reason.
  reason = ReplaceAll(reason, text, RedactDatabaseURL(text));
  // libpq may quote only a fragment, which the whole-URL replacement misses, so the bare password
  // is replaced as well.
  if (auto [begin, end] = userPassword(text, schemeLength(url)); end > begin) {
    reason = ReplaceAll(reason, text.substr(begin, end - begin), kHidden);
  }
  return Fail(reason);
}

}  // namespace quorvan::config
