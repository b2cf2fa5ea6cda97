#pragma once
// Files as the program's own code touches them: one owner of a descriptor, whole reads and
// writes that survive EINTR and short transfers, and a write that replaces a file whole or not
// at all. Every failure is an Error naming the operation and the file:
// "open /etc/x.pem: permission denied" (the reason in lower case, as the rest of the program's
// texts).
//
// Threading: blocking system calls; call at start-up, from a blocking pool or a subcommand.

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan {

// The one converter from errno to Error: "<op> <path>: <reason>".
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

// Owns one file descriptor; closes it when destroyed (errors of that close are lost: call
// Close() where they matter, as after writing).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  // Closes now and says whether the close succeeded (`path` names the file in the error).
  Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added.
Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data`, retrying interrupted and short writes.
Status WriteAll(int fd, std::string_view data, std::string_view path);
// Reads what is there, up to `buf.size()` bytes, retrying an interrupted read; 0 at the end.
Result<std::size_t> ReadSome(int fd, std::span<char> buf, std::string_view path);
// Reads to the end of the file, retrying interrupted reads. More than `limit` bytes is an error
// ("read PATH: file too large", ErrorKind::kInvalidArgument).
Result<std::string> ReadAll(int fd, std::string_view path,
                            std::size_t limit = std::numeric_limits<std::size_t>::max());
// The whole file at `path`.
Result<std::string> ReadWholeFile(const std::string& path);

// Replaces the file at `path` with `data`, so that a reader (or a crash at any moment) sees
// either the old content or the new, never a mix or a truncated file: the data goes to a
// temporary file in the same directory, which is synced, given `mode` (and the owner and
// group of the file it replaces, where the process may set them), renamed over `path`, and
// the directory is synced. On failure the temporary file is removed and `path` is untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Syncs the directory that holds `path`, so that a rename or link into it survives a crash.
Status SyncParentDir(const std::string& path);

}  // namespace quorvan
