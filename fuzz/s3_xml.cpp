// The object store's XML answers: a ListObjectsV2 page and an error document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "arvan/s3_xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan::arvan;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)parseListPage(input);
  (void)s3Error(404, input);
  return 0;
}
