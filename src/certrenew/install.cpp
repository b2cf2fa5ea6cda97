#include "certrenew/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/file.hpp"

namespace quorvan::certrenew {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A rename onto a directory fails; found before the first rename, it changes nothing.
Status renamable(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(ErrnoError("rename", target, EISDIR));
  }
  return {};
}

mode_t modeOr(const std::string& path, mode_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fallback;
  return st.st_mode & 07777;
}

// Renames the staged file over its target and makes the rename durable.
Status commit(const std::string& target) {
  if (::rename(StagedPath(target).c_str(), target.c_str()) != 0) {
    return Fail(ErrnoError("rename", target, errno));
  }
  return SyncParentDir(target);
}

}  // namespace

std::string StagedPath(const std::string& target) { return target + ".new"; }

Status InstallPair(const PairPaths& paths, std::string_view certPEM, std::string_view keyPEM) {
  // A staged certificate of an earlier, interrupted run must not meet this run's key.
  if (auto settled = RecoverPair(paths); !settled) return Fail(settled.error());
  if (auto ok = renamable(paths.key); !ok) return Fail(ok.error().Wrap("write TLS key"));
  if (auto ok = renamable(paths.cert); !ok) return Fail(ok.error().Wrap("write TLS cert"));
  const std::string stagedKey = StagedPath(paths.key);
  const std::string stagedCert = StagedPath(paths.cert);
  if (auto ok = WriteFileAtomic(stagedKey, keyPEM, 0600); !ok) {
    return Fail(ok.error().Wrap("write TLS key"));
  }
  if (auto ok = WriteFileAtomic(stagedCert, certPEM, modeOr(paths.cert, 0644)); !ok) {
    ::unlink(stagedKey.c_str());
    return Fail(ok.error().Wrap("write TLS cert"));
  }
  // From here on the new pair is the one that stands, even across a crash.
  if (auto ok = commit(paths.key); !ok) {
    // Nothing was replaced: the old pair stands.
    ::unlink(stagedKey.c_str());
    ::unlink(stagedCert.c_str());
    return Fail(ok.error().Wrap("write TLS key"));
  }
  if (auto ok = commit(paths.cert); !ok) return Fail(ok.error().Wrap("write TLS cert"));
  return {};
}

Result<bool> RecoverPair(const PairPaths& paths) {
  const std::string stagedKey = StagedPath(paths.key);
  const std::string stagedCert = StagedPath(paths.cert);
  if (exists(stagedCert)) {
    if (exists(stagedKey)) {
      if (auto ok = commit(paths.key); !ok) return Fail(ok.error().Wrap("finish TLS key"));
    }
    if (auto ok = commit(paths.cert); !ok) return Fail(ok.error().Wrap("finish TLS cert"));
    return true;
  }
  if (exists(stagedKey)) {
    if (::unlink(stagedKey.c_str()) != 0) {
      return Fail(ErrnoError("remove", stagedKey, errno));
    }
    return true;
  }
  return false;
}

}  // namespace quorvan::certrenew
