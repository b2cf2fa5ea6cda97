#pragma once
// Running an outside program (lego) to its end, with its output copied as it comes.

#include <ostream>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace quorvan::certrenew {

// Runs `argv` (argv[0] a path) in `dir` with this process's environment; its standard output
// goes to `out` and its standard error to `err`. Fails with "fork/exec PATH: <reason>",
// "exit status N" or "signal: <name>".
quorvan::Status RunProgram(const std::vector<std::string>& argv, const std::string& dir,
                           std::ostream& out, std::ostream& err);

}  // namespace quorvan::certrenew
