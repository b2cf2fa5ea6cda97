#include "common/dirs.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace quorvan {

namespace {

Error mkdirError(const std::string& dir, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error("mkdir " + dir + ": " + reason);
}

}  // namespace

Status MakeDirs(const std::string& dir) {
  constexpr mode_t kMode = 0755;
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(mkdirError(dir, ENOTDIR));
  }
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), kMode) != 0) {
    if (errno == EEXIST) return {};  // made meanwhile by someone else: theirs to keep
    return Fail(mkdirError(dir, errno));
  }
  // mkdir applied the umask; the mode is meant as it stands.
  if (::chmod(dir.c_str(), kMode) != 0) return Fail(mkdirError(dir, errno));
  return {};
}

}  // namespace quorvan
