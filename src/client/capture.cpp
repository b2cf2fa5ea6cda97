#include "client/capture.hpp"

#include <algorithm>
#include <array>

#include "http/text.hpp"

namespace quorvan::client {

void CapturedBody::Append(std::string_view piece) {
  size += piece.size();
  const std::size_t room = kBodyCap - std::min(kBodyCap, data.size());
  if (piece.size() > room) truncated = true;
  data.append(piece.data(), std::min(room, piece.size()));
}

std::size_t CapturedExchange::Footprint() const {
  std::size_t n = sizeof(CapturedExchange) + method.capacity() + target.capacity() +
                  requestLine.capacity() + statusLine.capacity() + requestBody.data.capacity() +
                  responseBody.data.capacity();
  for (const HeaderLines* lines : {&requestHeaders, &responseHeaders}) {
    n += lines->capacity() * sizeof(HeaderLines::value_type);
    for (const auto& [k, v] : *lines) n += k.capacity() + v.capacity();
  }
  return n;
}

bool SecretHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kSecret = {"authorization", "proxy-authorization",
                                                              "cookie", "set-cookie"};
  return std::any_of(kSecret.begin(), kSecret.end(),
                     [name](std::string_view s) { return http::EqualFold(s, name); });
}

void MaskSecrets(HeaderLines& headers) {
  for (auto& [name, value] : headers) {
    if (SecretHeader(name)) value = std::string(kMaskedValue);
  }
}

}  // namespace quorvan::client
