#include "common/secret_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvan {

namespace {

Error sysError(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + std::strerror(errno));
}

// Reads the whole file (at most `size` + 1 bytes: more is already wrong).
Result<std::string> readSecret(int fd, const std::string& path, std::size_t size) {
  std::string data(size + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError("read", path));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size) {
    return Fail("secret " + path + ": holds " + std::to_string(got) + " bytes, expected " +
                std::to_string(size) + " (remove the file to make a new one)");
  }
  data.resize(size);
  return data;
}

Result<std::string> readExisting(const std::string& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  auto secret = readSecret(fd, path, size);
  ::close(fd);
  return secret;
}

Status writeAll(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError("write", path));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return Fail(sysError("sync", path));
  return {};
}

}  // namespace

Result<std::string> LoadOrCreateSecret(const std::string& path, std::size_t size) {
  if (::access(path.c_str(), F_OK) == 0) return readExisting(path, size);

  std::string secret(size, '\0');
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::getrandom(secret.data() + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError("random bytes for", path));
    got += static_cast<std::size_t>(n);
  }
  // Written in full under another name and linked into place: a reader never sees half a
  // secret, and of two processes starting at once the second adopts the first one's.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sysError("create", tmp));
  const Status written = writeAll(fd, secret, tmp);
  ::close(fd);
  const bool linked = written && ::link(tmp.c_str(), path.c_str()) == 0;
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (!written) return Fail(written.error());
  if (linked) return secret;
  if (linkErr == EEXIST) return readExisting(path, size);
  errno = linkErr;
  return Fail(sysError("link", path));
}

}  // namespace quorvan
