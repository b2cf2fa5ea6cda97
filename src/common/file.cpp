#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace quorvan {

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string text(op);
  text.append(" ").append(path).append(": ").append(reason);
  return Error(std::move(text));
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() { return std::exchange(fd_, -1); }

Status Fd::Close(std::string_view path) {
  const int fd = Release();
  // Linux releases the descriptor even when close reports an error, EINTR included: a retry
  // could close a descriptor another thread has just been given.
  if (fd >= 0 && ::close(fd) != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return Fd(fd);
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> ReadSome(int fd, std::span<char> buf, std::string_view path) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read", path, errno));
  }
}

Result<std::string> ReadAll(int fd, std::string_view path, std::size_t limit) {
  std::string data;
  char buf[8192];
  for (;;) {
    auto n = ReadSome(fd, buf, path);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    if (*n > limit - data.size()) {
      return Fail("read " + std::string(path) + ": file too large", ErrorKind::kInvalidArgument);
    }
    data.append(buf, *n);
  }
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  return ReadAll(fd->Get(), path);
}

namespace {

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Removes the temporary file unless it was renamed into place.
class TempName {
 public:
  explicit TempName(std::string path) : path_(std::move(path)) {}
  ~TempName() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  const std::string& Path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Status SyncParentDir(const std::string& path) {
  const std::string dir = parentOf(path);
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  if (::fsync(fd->Get()) != 0) return Fail(ErrnoError("sync", dir, errno));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = parentOf(path);
  const std::string base = path.substr(path.rfind('/') + 1);
  // A dot name beside the target: same file system (so the rename is atomic), and hidden from
  // the globs of anyone who lists the directory meanwhile.
  std::string pattern = dir + "/." + base + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int raw = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw < 0) return Fail(ErrnoError("create", pattern, errno));
  Fd fd(raw);
  TempName temp(name.data());

  if (::fchmod(fd.Get(), mode) != 0) return Fail(ErrnoError("chmod", temp.Path(), errno));
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    // Whoever could read the old file (a service user other than the writer's) still can;
    // an unprivileged writer cannot give a file away, and then the file is its own.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      (void)::fchown(fd.Get(), old.st_uid, old.st_gid);
    }
  }
  if (auto ok = WriteAll(fd.Get(), data, temp.Path()); !ok) return ok;
  if (::fsync(fd.Get()) != 0) return Fail(ErrnoError("sync", temp.Path(), errno));
  if (auto ok = fd.Close(temp.Path()); !ok) return ok;
  if (::rename(temp.Path().c_str(), path.c_str()) != 0) {
    return Fail(ErrnoError("rename", path, errno));
  }
  temp.Keep();
  return SyncParentDir(path);
}

}  // namespace quorvan
