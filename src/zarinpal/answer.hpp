#pragma once
// The gateway's JSON answer as the client reads it: from "data" when the gateway accepted,
// from "errors" when it refused. Pure; split from the client so that it can be tested and
// fuzzed without a gateway.
#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace quorvan::zarinpal {

// Absent or null members keep their zero values.
struct answerData {
  std::int64_t code = 0;
  std::string message;
  std::string authority;
  std::int64_t refID = 0;
};

// Fails (ErrorKind::kProtocol, "json: …") on a body that is not a JSON object and on members of
// the wrong type.
Result<answerData> decodeAnswer(const std::string& body);

}  // namespace quorvan::zarinpal
