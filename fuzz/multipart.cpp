// A multipart/form-data upload as the portal reads it, fed in pieces: the first byte sets the
// piece size, the first line is the Content-Type, the rest is the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan::http;
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  auto boundary = MultipartBoundary(input.substr(0, eol));
  if (!boundary) return 0;
  std::string_view body = input.substr(eol + 1);

  // Small bounds, so that the fuzzer reaches every limit and the spill to a file.
  FormLimits limits{.maxBody = 1 << 16, .maxFieldBytes = 256, .memoryPerFile = 64,
                    .maxFileBytes = 1024, .maxParts = 8, .maxHeaderBytes = 256};
  MultipartParser parser(*boundary, limits);
  while (!body.empty()) {
    const std::size_t n = std::min(piece, body.size());
    if (!parser.Feed(body.substr(0, n))) return 0;
    body.remove_prefix(n);
  }
  if (!parser.Finish()) return 0;
  const Form form = parser.Take();
  for (const auto& file : form.Files) {
    if (!file.Spilled() && file.Data.size() != file.Size) __builtin_trap();
  }
  return 0;
}
