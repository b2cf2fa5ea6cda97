#pragma once
// `mkdir -p` for the directories the program makes itself (data, releases, certificates, the
// database's folder): every component that is missing is created with mode 0755 whatever the
// process umask, so the service user's files stay readable to the operator's tools as they
// expect. Components that exist are left as they are.
//
// Thread-safe (plain system calls). Failure: "mkdir <dir>: <reason>" naming the component that
// could not be made ("not a directory" when a file is in the way).

#include <string>

#include "common/error.hpp"

namespace quorvan {

Status MakeDirs(const std::string& dir);

}  // namespace quorvan
