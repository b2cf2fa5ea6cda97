#pragma once
// What the request inspector keeps of one relayed exchange: the request and its answer, heads
// and the start of each body, with timings and sizes. Values only; the ring (capture_ring.hpp)
// holds them and ObservedConn (request_log.hpp) fills them in as the bytes go by.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/http_framing.hpp"

namespace quorvan::client {

// How much of each body is kept: enough to read any API answer, small enough that a ring of
// requests stays in a few megabytes.
inline constexpr std::size_t kBodyCap = 64 * 1024;

// The text a masked header's value is replaced with.
inline constexpr std::string_view kMaskedValue = "[masked]";

// The first kBodyCap bytes of a body (decoded from chunked framing), and its whole size.
struct CapturedBody {
  std::string data;
  std::uint64_t size = 0;
  bool truncated = false;  // the body was longer than what `data` holds

  // Copies only what still fits under the cap.
  void Append(std::string_view piece);
};

struct CapturedExchange {
  std::uint64_t id = 0;  // given by the ring, from 1 on
  // A request the inspector sent again (replayOf: the entry it came from, 0 when unknown).
  bool replay = false;
  std::uint64_t replayOf = 0;
  std::chrono::system_clock::time_point started;
  std::string method;
  std::string target;  // path with its query, as sent
  // The heads as they went by (first line, header lines, blank line): one copy each, parsed
  // only when someone looks.
  std::string requestHead;
  int status = 0;  // 0: no answer came
  std::string responseHead;
  // From the start of the request; negative when no answer byte came.
  std::chrono::microseconds firstByte{-1};
  std::chrono::microseconds total{0};
  std::uint64_t requestBytes = 0;   // on the wire: head and body with its framing
  std::uint64_t responseBytes = 0;
  CapturedBody requestBody;
  CapturedBody responseBody;
  bool websocket = false;  // a 101 answer: nothing after it is captured
  bool complete = false;   // the answer ended as its framing says (not cut by a closed connection)

  std::string_view RequestLine() const;
  std::string_view StatusLine() const;
  HeaderLines RequestHeaders() const { return ParseHeaderLines(requestHead); }
  HeaderLines ResponseHeaders() const { return ParseHeaderLines(responseHead); }

  // The bytes this entry holds in memory, for the ring's cap.
  std::size_t Footprint() const;
};

// Whether a header's value is a secret the inspector hides: Authorization,
// Proxy-Authorization, Cookie, Set-Cookie.
bool SecretHeader(std::string_view name);
// Replaces the values of the secret headers of a head with kMaskedValue.
void MaskSecrets(std::string& head);

}  // namespace quorvan::client
