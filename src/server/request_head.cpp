/*
 * Builds the HTTP/1.1 head a relayed request is written with. FramingOf turns the parsed chunked
 * flag and Content-Length into a RelayFraming, IsUpgrade reads the Upgrade and Connection fields,
 * and SerializeRequestHead uses both: request line, Host, User-Agent, Connection and framing lines
 * first, then every other field under its canonical name in sorted order. These functions only
 * read the parsed header.
 */
#include "server/request_head.hpp"

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/range/iterator_range.hpp>
#include <cctype>
#include <map>
#include <vector>

namespace quorvan::server {

namespace bhttp = boost::beast::http;

namespace {

// Letters, digits and the punctuation HTTP allows in a token.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// ASCII case-insensitive equality; different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only these methods get an explicit length when the request's own framing implies an empty body.
bool methodMayHaveBody(bhttp::verb method) {
  return method == bhttp::verb::post || method == bhttp::verb::put ||
         method == bhttp::verb::patch;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // One character outside a token leaves the whole name as received.
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Each letter after a dash is raised and every other letter lowered: "x-FORWARDED-for" becomes
    // "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

RelayFraming FramingOf(const bhttp::request_header<>& head, bool chunked,
                       const boost::optional<std::uint64_t>& contentLength) {
  RelayFraming framing;
  if (chunked) {
    framing.chunked = true;
  } else if (contentLength && (*contentLength > 0 || methodMayHaveBody(head.method()))) {
    framing.hasLength = true;
    framing.contentLength = *contentLength;
  } else if (!contentLength && methodMayHaveBody(head.method())) {
    // A POST without any body framing has an empty body; say so explicitly.
    framing.hasLength = true;
  }
  return framing;
}

bool IsUpgrade(const bhttp::request_header<>& head) {
  // Without an Upgrade field, "Connection: upgrade" alone is not an upgrade.
  if (head.find(bhttp::field::upgrade) == head.end()) return false;
  for (const auto& field : boost::make_iterator_range(head.equal_range(bhttp::field::connection))) {
    for (const auto& option : bhttp::token_list(field.value())) {
      if (iequals(option, "upgrade")) return true;
    }
  }
  return false;
}

std::string SerializeRequestHead(const bhttp::request_header<>& head, const RelayFraming& framing,
                                 bool keepAlive, const HeadRewrite& rewrite) {
  const bool forceClose = rewrite.closeAfter && !IsUpgrade(head);
  std::string out;
  out.reserve(512);
  out.append(head.method_string()).append(" ").append(head.target()).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(head[bhttp::field::host]).append("\r\n");

  // A missing User-Agent gets the default; one sent empty is dropped entirely.
  if (auto ua = head.find(bhttp::field::user_agent); ua == head.end()) {
    out.append("User-Agent: ").append(kDefaultUserAgent).append("\r\n");
  } else if (!ua->value().empty()) {
    out.append("User-Agent: ").append(ua->value()).append("\r\n");
  }

  // When the client sent its own Connection lines, they are copied below among the other fields
  // instead.
  if (forceClose || (!keepAlive && head.find(bhttp::field::connection) == head.end())) {
    out.append("Connection: close\r\n");
  }
  if (framing.hasLength) {
    out.append("Content-Length: ").append(std::to_string(framing.contentLength)).append("\r\n");
  }
  if (framing.chunked) out.append("Transfer-Encoding: chunked\r\n");
  // Trailer is kept only when the body goes re-chunked, the one framing that carries trailers.
  if (auto trailer = head.find(bhttp::field::trailer); trailer != head.end() && framing.chunked) {
    out.append("Trailer: ").append(trailer->value()).append("\r\n");
  }

  // Names in canonical form, sorted; a stable sort keeps each name's values in order.
  std::vector<std::pair<std::string, std::string_view>> fields;
  for (const auto& field : head) {
    const std::string_view name = field.name_string();
    // These were written above from the framing and rewrite, so skipping them keeps each from
    // appearing twice.
    if (iequals(name, "Host") || iequals(name, "User-Agent") || iequals(name, "Content-Length") ||
        iequals(name, "Transfer-Encoding") || iequals(name, "Trailer") ||
        (rewrite.dropAuthorization && iequals(name, "Authorization")) ||
        (forceClose && iequals(name, "Connection"))) {
      continue;
    }
    fields.emplace_back(CanonicalHeaderKey(name), field.value());
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : fields) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace quorvan::server
