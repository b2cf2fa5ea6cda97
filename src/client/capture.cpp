/*
 * Fills and reads the inspector's captured exchanges. Bodies keep at most kBodyCap bytes while
 * counting every byte, heads yield their first line, each entry reports its memory footprint, and
 * secret header values are masked in place.
 */
#include "client/capture.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "http/text.hpp"

namespace quorvan::client {

void CapturedBody::Append(std::string_view piece) {
  size += piece.size();
  // min keeps room at 0 rather than wrapping when data is already at the cap. E.g. with 65,530
  // bytes held, a 10-byte piece adds 6 bytes, sets truncated, and size still grows by 10.
  const std::size_t room = kBodyCap - std::min(kBodyCap, data.size());
  if (piece.size() > room) truncated = true;
  data.append(piece.data(), std::min(room, piece.size()));
}

namespace {

// A head with no CRLF yields the whole string as its first line.
std::string_view firstLine(std::string_view head) { return head.substr(0, head.find("\r\n")); }

}  // namespace

std::string_view CapturedExchange::RequestLine() const { return firstLine(requestHead); }
std::string_view CapturedExchange::StatusLine() const { return firstLine(responseHead); }

// Capacities rather than sizes, since reserved room is memory too; the ring shrinks large bodies
// before calling this.
std::size_t CapturedExchange::Footprint() const {
  return sizeof(CapturedExchange) + method.capacity() + target.capacity() +
         requestHead.capacity() + responseHead.capacity() + requestBody.data.capacity() +
         responseBody.data.capacity();
}

bool SecretHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kSecret = {"authorization", "proxy-authorization",
                                                              "cookie", "set-cookie"};
  return std::any_of(kSecret.begin(), kSecret.end(),
                     [name](std::string_view s) { return http::EqualFold(s, name); });
}

void MaskSecrets(std::string& head) {
  // The values to replace, as offsets into `head`, last first so earlier ones stay valid.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  ForEachHeader(head, [&](std::string_view name, std::string_view value) {
    // The offset is found by subtracting pointers, so value must point into head itself.
    if (SecretHeader(name)) spans.emplace_back(value.data() - head.data(), value.size());
    return true;
  });
  // kMaskedValue may be shorter or longer than the value it replaces, so the head can shrink or
  // grow.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) head.replace(it->first, it->second, kMaskedValue);
}

}  // namespace quorvan::client
