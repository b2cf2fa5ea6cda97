/*
 * Builds a Go peer program from its package in the source tree into the build tree, and reuses the
 * built binary while it is at least as new as every .go file in the package. A per-name lock file
 * serialises callers in separate processes. go build writes a .tmp file, which is renamed to the
 * final name only after the build succeeds.
 */
#include "testing/go_peer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quorvan::testing {

namespace fs = std::filesystem;

namespace {

// Holds an exclusive lock on a file for its lifetime.
class FileLock {
 public:
  explicit FileLock(const fs::path& path)
      : fd_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
    // If open fails, fd_ stays negative and no lock is taken. The lock is released when the
    // descriptor is closed.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// The newest modification time among the package's .go files.
fs::file_time_type newestSource(const fs::path& dir) {
  fs::file_time_type newest{};
  // Errors are ignored here: an unreadable directory yields the zero time, which any existing
  // binary beats.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".go") newest = std::max(newest, entry.last_write_time(ec));
  }
  return newest;
}

}  // namespace

std::string GoPeerBinary(std::string_view name) {
  const fs::path source = fs::path(QUORVAN_SOURCE_DIR) / "tests/peers" / name;
  const fs::path dir = fs::path(QUORVAN_BINARY_DIR) / "tests/peers";
  const fs::path binary = dir / (std::string(name) + "-peer");
  std::error_code ec;
  fs::create_directories(dir, ec);
  FileLock lock(dir / (std::string(name) + ".lock"));
  // This check runs under the lock, so a caller that waited sees a binary another process has just
  // finished.
  if (fs::exists(binary, ec) && fs::last_write_time(binary, ec) >= newestSource(source)) {
    return binary.string();
  }
  const fs::path temp = dir / (std::string(name) + ".tmp");
  const std::string command =
      "cd '" + source.string() +
      "' && GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= go build -o '" + temp.string() +
      "' .";
  // A failed build returns an empty path.
  if (std::system(command.c_str()) != 0) return {};
  fs::rename(temp, binary, ec);
  return ec ? std::string() : binary.string();
}

}  // namespace quorvan::testing
