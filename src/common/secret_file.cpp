#include "common/secret_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.hpp"

namespace quorvan {

namespace {

Result<std::string> readExisting(const std::string& path, std::size_t size) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->Get(), &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd->Get(), 0600);
  auto data = ReadAll(fd->Get(), path, size);
  if (data && data->size() == size) return data;
  if (!data && !data.error().Is(ErrorKind::kInvalidArgument)) return data;
  const auto got = data ? data->size() : static_cast<std::size_t>(st.st_size);
  return Fail("secret " + path + ": holds " + std::to_string(got) + " bytes, expected " +
              std::to_string(size) + " (remove the file to make a new one)");
}

}  // namespace

Result<std::string> LoadOrCreateSecret(const std::string& path, std::size_t size) {
  if (::access(path.c_str(), F_OK) == 0) return readExisting(path, size);

  std::string secret(size, '\0');
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::getrandom(secret.data() + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("random bytes for", path, errno));
    got += static_cast<std::size_t>(n);
  }
  // Written in full under another name and linked into place: a reader never sees half a
  // secret, and of two processes starting at once the second adopts the first one's (a rename
  // would let the second replace the secret the first already uses).
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  Status written;
  {
    auto fd = OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return Fail(fd.error());
    written = WriteAll(fd->Get(), secret, tmp);
    if (written && ::fsync(fd->Get()) != 0) written = Fail(ErrnoError("sync", tmp, errno));
    if (written) written = fd->Close(tmp);
  }
  const bool linked = written && ::link(tmp.c_str(), path.c_str()) == 0;
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (!written) return Fail(written.error());
  if (linked) {
    if (auto synced = SyncParentDir(path); !synced) return Fail(synced.error());
    return secret;
  }
  if (linkErr == EEXIST) return readExisting(path, size);
  return Fail(ErrnoError("link", path, linkErr));
}

}  // namespace quorvan
