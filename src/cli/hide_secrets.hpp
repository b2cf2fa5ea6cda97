#pragma once
// Secrets given on the command line (an API token, a tunnel's password) are readable by every
// user of the machine in `ps` and /proc/PID/cmdline for as long as the process runs. Once the
// arguments are copied, HideSecretArguments overwrites those values in the process's own
// argument vector with '*', which is what those tools read from then on. The environment
// (QUORVAN_TOKEN) stays the way to keep a token out of sight from the first instant.

namespace quorvan::cli {

// Hides the value of every --token and --basic-auth (also -token, --token=…, -token=…) in
// argv[1..argc-1]; the flag names and every other argument stay as they are.
void HideSecretArguments(int argc, char** argv);

}  // namespace quorvan::cli
