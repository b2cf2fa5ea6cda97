#pragma once
// MessageReader: follows one direction of an HTTP/1.x connection as its bytes go by and says
// where each message's head and body are, without copying anything but the head (which may
// arrive in pieces). Bodies framed by Content-Length, by chunked transfer coding (handed out
// decoded) and, for a response, by the end of the connection are understood; an upgrade (101)
// turns the rest of the connection into bytes that are no longer HTTP.
//
//   MessageReader reader(MessageReader::Kind::kResponse);
//   reader.Feed(bytes, sink);   // sink.OnHead, OnBody (decoded pieces), OnEnd, as they come
//
// A pure codec: no I/O, no clock. Threading: one direction's reads or writes at a time.
// Failure: bytes that are not HTTP, or a head above kMaxHead, put the reader in kLost: it says
// nothing more about this connection (the bytes still flow; it only stops looking).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvan::client {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// The header lines of a head (after its first line), names and values as sent, values trimmed.
HeaderLines ParseHeaderLines(std::string_view head);
// The first value of `name` (case-insensitive) in a head, or "", read without copying anything.
std::string_view HeadValue(std::string_view head, std::string_view name);
// Calls fn(name, value) for each header line of `head`; stops when fn returns false.
template <typename Fn>
void ForEachHeader(std::string_view head, Fn fn);

namespace detail {
// The header line that starts at `at` in `head` (after a CRLF), split; false at the blank line
// or the end. `at` moves past the line.
bool nextHeader(std::string_view head, std::size_t& at, std::string_view& name, std::string_view& value);
}  // namespace detail

template <typename Fn>
void ForEachHeader(std::string_view head, Fn fn) {
  std::size_t at = head.find("\r\n");
  std::string_view name, value;
  while (detail::nextHeader(head, at, name, value)) {
    if (!fn(name, value)) return;
  }
}

class MessageReader {
 public:
  enum class Kind { kRequest, kResponse };
  enum class State { kHead, kBody, kUpgraded, kLost };
  // Above this a head is not followed (no browser or framework sends one this large).
  static constexpr std::size_t kMaxHead = 64 * 1024;

  class Sink {
   public:
    virtual ~Sink() = default;
    // A whole head, request or status line included, up to its blank line. For a response the
    // return value says the message has no body whatever its headers say (the answer to a
    // HEAD request); requests ignore it.
    virtual bool OnHead(std::string_view head) = 0;
    virtual void OnBody(std::string_view data) = 0;
    // The message has ended (for a 101, right after its head). An interim response
    // (100 Continue) is skipped: the real one follows.
    // `wireBytes`: the message as it went by (head and body with its framing).
    virtual void OnEnd(std::uint64_t wireBytes) = 0;
  };

  explicit MessageReader(Kind kind) : kind_(kind) {}

  void Feed(std::string_view data, Sink& sink);
  // The connection ended: a body that runs to the end of the connection is complete now.
  void End(Sink& sink);
  State Current() const { return state_; }
  // The bytes of the message under way (or of the last one) seen so far.
  std::uint64_t MessageBytes() const { return wire_; }
  // Stops following the connection (the other direction saw it upgrade, say).
  void Stop() { state_ = State::kUpgraded; }

 private:
  enum class Framing { kLength, kChunked, kToClose };
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };

  // Consumes head bytes from `data`; returns how many.
  std::size_t feedHead(std::string_view data, Sink& sink);
  std::size_t feedBody(std::string_view data, Sink& sink);
  std::size_t feedChunked(std::string_view data, Sink& sink);
  void startBody(Sink& sink);
  void endMessage(Sink& sink);

  Kind kind_;
  State state_ = State::kHead;
  std::string head_;  // kept between messages so its room is reused
  Framing framing_ = Framing::kLength;
  std::uint64_t left_ = 0;  // of the body (kLength) or of the chunk (kData)
  Chunk chunk_ = Chunk::kSize;
  std::size_t lineLength_ = 0;  // of the chunk-size or trailer line under way
  bool sizeDone_ = false;       // the chunk size's digits have ended (an extension follows)
  bool sawDigit_ = false;
  std::uint64_t wire_ = 0;
  bool upgrade_ = false;        // a request that asks to switch protocols
};

}  // namespace quorvan::client
