/*
 * Follows HTTP/1.x messages through a byte stream fed in arbitrary pieces. It finds where each
 * head and body ends without keeping bodies, so every relayed message can be reported with the
 * bytes it took on the wire. MessageReader is a state machine: kHead gathers the head, up to
 * kMaxHead. startBody picks the framing: a length, chunked, or until close. feedBody and
 * feedChunked pass the body bytes to the Sink. endMessage reports the byte count and returns to
 * kHead, or to kUpgraded after an upgrade request. Once in kLost or kUpgraded, later input is
 * ignored. The header helpers walk a head in place, copying nothing.
 */
#include "client/http_framing.hpp"

#include <algorithm>

#include "client/request_log.hpp"
#include "http/text.hpp"

namespace quorvan::client {

namespace {

using http::EqualFold;
using http::TrimBlanks;

// Whether the comma-separated list `value` ends with the token `token` ("gzip, chunked").
bool lastTokenIs(std::string_view value, std::string_view token) {
  // Only the last coding decides. "gzip, chunked" is chunked, while "chunked, gzip" is not and
  // falls through to the other framings.
  const auto comma = value.rfind(',');
  return EqualFold(TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1)), token);
}

bool hexDigit(char c, unsigned& value) {
  if (c >= '0' && c <= '9') {
    value = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    value = static_cast<unsigned>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    value = static_cast<unsigned>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

// At most 18 digits, so n*10 plus a digit cannot overflow 64 bits. A sign, a comma, an inner blank
// or an empty value gives nullopt.
std::optional<std::uint64_t> parseLength(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

namespace detail {

// `at` holds the position of the "\r\n" that ends the previous line, starting at the request or
// status line; each call moves it forward. Lines with no colon, or starting with one, are skipped.
// The blank line that ends the head sets `at` to npos, so every later call returns false.
bool nextHeader(std::string_view head, std::size_t& at, std::string_view& name, std::string_view& value) {
  while (at != std::string_view::npos) {
    const auto start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (line.empty()) {
      at = std::string_view::npos;
      return false;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    name = line.substr(0, colon);
    value = TrimBlanks(line.substr(colon + 1));
    return true;
  }
  return false;
}

}  // namespace detail

HeaderLines ParseHeaderLines(std::string_view head) {
  HeaderLines out;
  // Keeps every header in order, duplicates included; returning true asks for the next one.
  ForEachHeader(head, [&out](std::string_view name, std::string_view value) {
    out.emplace_back(std::string(name), std::string(value));
    return true;
  });
  return out;
}

std::string_view HeadValue(std::string_view head, std::string_view name) {
  std::string_view found;
  // The first name that matches, ignoring case, wins. An absent header and an empty value both
  // give an empty view.
  ForEachHeader(head, [&](std::string_view n, std::string_view v) {
    if (!EqualFold(n, name)) return true;
    found = v;
    return false;
  });
  return found;
}

// Each state handler returns the bytes it used, so one piece can finish one message and start the
// next (pipelining). In kUpgraded or kLost the rest is dropped.
void MessageReader::Feed(std::string_view data, Sink& sink) {
  while (!data.empty()) {
    std::size_t used = 0;
    switch (state_) {
      case State::kHead:
        used = feedHead(data, sink);
        break;
      case State::kBody:
        used = feedBody(data, sink);
        break;
      case State::kUpgraded:
      case State::kLost:
        return;
    }
    data.remove_prefix(used);
  }
}

void MessageReader::End(Sink& sink) {
  // At close, only a response framed by the close is finished. Any other message still open is
  // never reported.
  if (state_ == State::kBody && framing_ == Framing::kToClose) endMessage(sink);
}

std::size_t MessageReader::feedHead(std::string_view data, Sink& sink) {
  // Blank lines before a request line are allowed (and some clients send one after a body).
  std::size_t skipped = 0;
  if (head_.empty()) {
    while (skipped < data.size() && (data[skipped] == '\r' || data[skipped] == '\n')) ++skipped;
    data.remove_prefix(skipped);
    if (data.empty()) return skipped;
  }
  // The end of the head may straddle two pieces: look from just before the new bytes.
  const std::size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
  const std::size_t before = head_.size();
  if (before == 0) wire_ = 0;
  // head_ never grows beyond kMaxHead plus a full terminator. A longer head with no terminator
  // makes the reader lost.
  const std::size_t take = std::min(data.size(), kMaxHead + 4 - before);
  head_.append(data.data(), take);
  const auto end = head_.find("\r\n\r\n", from);
  if (end == std::string::npos) {
    if (head_.size() > kMaxHead) state_ = State::kLost;
    wire_ += take;
    return skipped + take;
  }
  // Only the new bytes up to the terminator are counted. What follows is trimmed from head_ and
  // handed back to Feed as body input.
  const std::size_t used = end + 4 - before;
  head_.resize(end + 4);
  wire_ += used;
  startBody(sink);
  return skipped + used;
}

void MessageReader::startBody(Sink& sink) {
  const std::string_view head = head_;
  int status = 0;
  if (kind_ == Kind::kRequest) {
    std::string method, path;
    // The request line is only checked for validity; the method and path are not used here.
    if (!ParseRequestLine(head, &method, &path)) {
      state_ = State::kLost;
      return;
    }
  } else {
    status = ParseStatusLine(head);
    if (status == 0) {
      state_ = State::kLost;
      return;
    }
    // An interim answer: the real one follows on the same connection.
    if (status >= 100 && status < 200 && status != 101) {
      // The interim head gets no OnHead or OnEnd, and its bytes are not counted. The reader stays
      // in kHead for the final answer.
      head_.clear();
      wire_ = 0;
      return;
    }
  }
  // The sink sees every head, a 101 included. A true return marks a response as having no body, as
  // for a HEAD request; for a request the return value is ignored.
  const bool bodiless = sink.OnHead(head) && kind_ == Kind::kResponse;
  if (status == 101) {
    sink.OnEnd(wire_);
    state_ = State::kUpgraded;
    return;
  }
  // One pass over the head, copying nothing: this runs for every relayed message.
  std::string_view transferEncoding, contentLength, upgrade;
  ForEachHeader(head, [&](std::string_view name, std::string_view value) {
    if (EqualFold(name, "Transfer-Encoding")) {
      transferEncoding = value;
    } else if (EqualFold(name, "Content-Length")) {
      // Only the first Content-Length is used.
      if (contentLength.empty()) contentLength = value;
    } else if (EqualFold(name, "Upgrade")) {
      upgrade = value;
    }
    return true;
  });
  upgrade_ = kind_ == Kind::kRequest && !upgrade.empty();
  state_ = State::kBody;
  left_ = 0;
  // Bodiless, 204 and 304 responses end at the head whatever their headers say. Chunked wins over
  // Content-Length. A request with neither has no body, while such a response runs until the
  // close.
  if (bodiless || status == 204 || status == 304) {
    framing_ = Framing::kLength;
  } else if (lastTokenIs(transferEncoding, "chunked")) {
    framing_ = Framing::kChunked;
    chunk_ = Chunk::kSize;
    lineLength_ = 0;
    sizeDone_ = sawDigit_ = false;
  } else if (!contentLength.empty()) {
    const auto n = parseLength(contentLength);
    if (!n) {
      state_ = State::kLost;
      return;
    }
    framing_ = Framing::kLength;
    left_ = *n;
  } else {
    framing_ = kind_ == Kind::kRequest ? Framing::kLength : Framing::kToClose;
  }
  // A zero-length message ends at once, without waiting for more data.
  if (framing_ == Framing::kLength && left_ == 0) endMessage(sink);
}

std::size_t MessageReader::feedBody(std::string_view data, Sink& sink) {
  switch (framing_) {
    case Framing::kToClose:
      wire_ += data.size();
      sink.OnBody(data);
      return data.size();
    case Framing::kLength: {
      // Example: left_ 10 and a 25-byte piece. Ten bytes end the message, and Feed hands the other
      // 15 to kHead.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size()));
      wire_ += n;
      sink.OnBody(data.substr(0, n));
      left_ -= n;
      if (left_ == 0) endMessage(sink);
      return n;
    }
    case Framing::kChunked:
      return feedChunked(data, sink);
  }
  return data.size();
}

std::size_t MessageReader::feedChunked(std::string_view data, Sink& sink) {
  std::size_t i = 0;
  while (i < data.size() && state_ == State::kBody) {
    const char c = data[i];
    // Framing bytes are counted here one at a time; data bytes are counted in bulk by kData.
    if (chunk_ != Chunk::kData) ++wire_;
    switch (chunk_) {
      case Chunk::kSize: {
        ++i;
        // The size line, extensions included, may not exceed 1024 bytes.
        if (++lineLength_ > 1024) {
          state_ = State::kLost;
          break;
        }
        // Example: "1a;ext\r\n" gives left_ 26. The ';' ends the digits, the extension is skipped,
        // and '\n' moves to kData; "0\r\n" moves to the trailer instead.
        if (c == '\n') {
          if (!sawDigit_) {
            state_ = State::kLost;
          } else if (left_ == 0) {
            chunk_ = Chunk::kTrailer;
            lineLength_ = 0;
          } else {
            chunk_ = Chunk::kData;
          }
          break;
        }
        if (c == '\r' || sizeDone_) break;
        unsigned digit = 0;
        // Refusing more digits once left_ reaches 2^56 keeps left_*16+digit within 64 bits. Such a
        // digit falls to the last branch and makes the reader lost.
        if (hexDigit(c, digit) && left_ < (std::uint64_t{1} << 56)) {
          left_ = left_ * 16 + digit;
          sawDigit_ = true;
        } else if (c == ';' || c == ' ' || c == '\t') {
          sizeDone_ = true;
        } else {
          state_ = State::kLost;
        }
        break;
      }
      case Chunk::kData: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size() - i));
        wire_ += n;
        sink.OnBody(data.substr(i, n));
        i += n;
        left_ -= n;
        if (left_ == 0) chunk_ = Chunk::kDataEnd;
        break;
      }
      case Chunk::kDataEnd:
        ++i;
        // The data must be followed by "\r\n"; a bare '\n' is also accepted, and any other byte
        // makes the reader lost.
        if (c == '\n') {
          chunk_ = Chunk::kSize;
          lineLength_ = 0;
          sizeDone_ = sawDigit_ = false;
        } else if (c != '\r') {
          state_ = State::kLost;
        }
        break;
      case Chunk::kTrailer:
        ++i;
        if (c == '\n') {
          // An empty trailer line ends the message. Returning i leaves the bytes that follow for
          // the next message.
          if (lineLength_ == 0) {
            endMessage(sink);
            return i;
          }
          lineLength_ = 0;
        } else if (c != '\r') {
          ++lineLength_;
        }
        break;
    }
  }
  // When the reader is lost, the whole piece is reported as used, so Feed stops at once.
  return state_ == State::kBody ? i : data.size();
}

void MessageReader::endMessage(Sink& sink) {
  sink.OnEnd(wire_);
  // wire_ is not reset here. feedHead zeroes it when the next head starts.
  head_.clear();
  // What follows an upgrade request is the other protocol's if the answer is 101; the response
  // side says so, and this side has nothing of HTTP to look for either way.
  state_ = upgrade_ ? State::kUpgraded : State::kHead;
  upgrade_ = false;
}

}  // namespace quorvan::client
