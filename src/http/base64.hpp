#pragma once
// Standard base64 with padding (RFC 4648 §4), for bodies that must travel as text: a mail's
// body and encoded words, the inspector's captured bodies in JSON.

#include <string>
#include <string_view>

namespace quorvan::http {

std::string Base64Encode(std::string_view bytes);

}  // namespace quorvan::http
