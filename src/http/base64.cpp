#include "http/base64.hpp"

#include <openssl/evp.h>

namespace quorvan::http {

std::string Base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock ends what it writes with a NUL: one byte more than the text.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace quorvan::http
