/*
 * Builds the wrapped text in one reserved allocation: Wrap("db") on "no row" gives "db: no row".
 */
#include "common/error.hpp"

namespace quorvan {

Error Error::Wrap(std::string_view prefix) const {
  std::string text;
  text.reserve(prefix.size() + 2 + message_.size());
  text.append(prefix).append(": ").append(message_);
  return Error(std::move(text), kind_);
}

}  // namespace quorvan
