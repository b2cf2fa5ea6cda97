#pragma once
// A secret the process keeps across restarts in a file of its own (e.g. the key behind QUIC
// stateless reset tokens): random bytes, made on first use, readable by the owner only.
//
// Threading: blocking file I/O; call at start-up or from a blocking pool. Two processes
// making the file at once both succeed and agree on one of the two secrets.
// Failure: errors name the file; a file of the wrong size is an error, never replaced (the
// secret may matter to the peers of a previous run).

#include <cstddef>
#include <string>

#include "common/error.hpp"

namespace quorvan {

// The `size` bytes kept in `path`. When the file does not exist, makes them from the system's
// random source and stores them with mode 0600. An existing file readable by others is
// narrowed to mode 0600.
Result<std::string> LoadOrCreateSecret(const std::string& path, std::size_t size);

}  // namespace quorvan
