#pragma once
// Settings of the S3-compatible object store (releases and backups): plain data read with the
// rest of the settings.

#include "config/config.hpp"

namespace quorvan::arvan {

using Config = config::ObjectStorage;

}  // namespace quorvan::arvan
