#pragma once
// Finding and running an outside program (lego, pg_dump) to its end, with its output copied as
// it comes.

#include <ostream>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace quorvan {

// Runs `argv` (argv[0] a path) in `dir` with this process's environment, to which `env`
// ("NAME=value" each) adds or replaces variables for the program alone (a secret passed this
// way is not on its command line, which any local user can read); its standard output goes to
// `out` and its standard error to `err`. Fails with "fork/exec PATH: <reason>",
// "exit status N" or "signal: <name>".
Status RunProgram(const std::vector<std::string>& argv, const std::string& dir, std::ostream& out,
                  std::ostream& err, const std::vector<std::string>& env = {});

// The first executable regular file `name` in a directory of PATH, or "" when there is none.
// Only absolute entries count: a relative one would pick up whatever lies in the current
// directory.
std::string SearchPath(const std::string& name);

}  // namespace quorvan
