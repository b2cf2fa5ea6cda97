// The server's .env file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/dotenv.hpp"

// Hands every input whole to ParseDotenv; the result is dropped, so only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorvan::config::ParseDotenv(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
