#pragma once
// The sign-in secret of an install. It peppers the stored sign-in codes and is the root of the
// portal's cookie keys, so it must be known to nobody but this server: never derived from
// public values, never built into the program. When OTP_PEPPER is not set, the secret is 32
// random bytes made on the first start and kept in DATA_DIR/signin.key (mode 0600, written
// whole under another name and linked into place); every later start and every operator
// subcommand reads the same file, so codes asked for before a restart still verify after it.
// A backup of DATA_DIR must include the file; losing it voids pending codes and cookies only.
//
// Threading: blocking file I/O; call at start-up. Failure: the error names the file.

#include <string_view>

#include "common/error.hpp"
#include "config/config.hpp"

namespace quorvan::config {

inline constexpr std::string_view kSignInSecretFile = "signin.key";
inline constexpr std::size_t kSignInSecretBytes = 32;

// What to do when the secret file does not exist yet: make it (the server and the subcommands
// that act for it), or leave OTPPepper empty and touch nothing (a subcommand that does not use
// the secret but must not create state in a DATA_DIR that may be mistyped).
enum class IfMissing { kCreate, kLeaveEmpty };

// A set OTPPepper is left as it is and no file is touched. Otherwise makes DataDir when it is
// missing, reads (or first creates) its kSignInSecretFile and sets OTPPepper to the secret in
// lowercase hex. A file that is there but broken is an error either way.
Status LoadSignInSecret(ServerConfig& cfg, IfMissing ifMissing = IfMissing::kCreate);

}  // namespace quorvan::config
