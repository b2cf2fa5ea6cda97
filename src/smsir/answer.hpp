#pragma once
// The gateway's JSON answer as the client reads it. Pure; split from the client so that it can
// be tested and fuzzed without a gateway.
#include <cstdint>
#include <string>

namespace quorvan::smsir {

struct apiResponse {
  std::int64_t status = 0;
  std::string message;
};

// Fields of the wrong type, or a body that is not a JSON object, leave the defaults.
apiResponse decodeAnswer(const std::string& body);

}  // namespace quorvan::smsir
