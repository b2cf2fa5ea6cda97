// The head of a public request as the relay reads it (Beast's parser with the server's limits),
// classifies its Host and rewrites it for the service behind the tunnel. The rewritten head
// must read back as one request head, whole, with the same method and target and the framing
// the relay chose: anything else would let a visitor smuggle a second request to the service.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "registry/host.hpp"
#include "server/request_head.hpp"

namespace {

namespace bhttp = boost::beast::http;
using Parser = bhttp::request_parser<bhttp::empty_body>;

constexpr std::uint32_t kHeaderLimit = 1 << 20;  // the server's default

// Feeds `text` to `parser` until its head is complete; false when the head is refused or
// incomplete. `used` is how many bytes the head took.
bool readHead(Parser& parser, std::string_view text, std::size_t& used) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  used = 0;
  while (!parser.is_header_done()) {
    boost::beast::error_code ec;
    const std::size_t n =
        parser.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    if (ec || n == 0) return false;
    used += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Parser parser;
  std::size_t used = 0;
  if (!readHead(parser, input, used)) return 0;
  const auto& head = parser.get();
  const std::string_view host = head[bhttp::field::host];
  (void)registry::HostKind(host, "quorvan.example", "tunnel.quorvan.example");
  (void)registry::hostToSubdomain(host, "quorvan.example");
  // The server answers 400 to a Transfer-Encoding other than chunked before any handler runs.
  if (head.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) return 0;

  const auto framing = server::FramingOf(head, parser.chunked(), parser.content_length());
  const std::string out = server::SerializeRequestHead(head, framing, parser.keep_alive());

  Parser again;
  std::size_t againUsed = 0;
  if (!readHead(again, out, againUsed) || againUsed != out.size()) __builtin_trap();
  const auto& rewritten = again.get();
  if (rewritten.method_string() != head.method_string() || rewritten.target() != head.target() ||
      again.chunked() != framing.chunked ||
      again.content_length().has_value() != framing.hasLength ||
      (framing.hasLength && *again.content_length() != framing.contentLength)) {
    __builtin_trap();
  }
  return 0;
}
