#pragma once
// The entry point: dispatches the subcommand and returns the process exit status.

namespace quorvan::cli {

int Main(int argc, char** argv);

}  // namespace quorvan::cli
