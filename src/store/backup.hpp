#pragma once
// Whole-file helpers behind Store::SnapshotTo and Store::RestoreFrom.

#include <string>

#include "common/error.hpp"

namespace quorvan::store {

// Copies `source` to `destination` (created or truncated, mode 0600), flushed to disk before
// it is closed. The copy error wins over the close error; both files are closed on every path.
Status copyFile(const std::string& source, const std::string& destination);

}  // namespace quorvan::store
