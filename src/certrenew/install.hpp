#pragma once
// Putting a new certificate and key in place of the server's, as a pair: after a crash at any
// moment the files hold the old pair or the new pair, never a certificate with the other's
// key and never a truncated file.
//
// Each file of the new pair is first written whole beside its target as "<target>.new" (key
// first, then certificate), then the key is renamed into place, then the certificate. A
// crash therefore leaves one of these states, which RecoverPair settles:
//   nothing pending              -> nothing to do;
//   only "<key>.new"             -> the certificate was never staged: the old pair stands, the
//                                   staged key is removed;
//   "<cert>.new" (with or without "<key>.new")
//                                -> both were staged whole: the install is finished.
//
// Threading: blocking file I/O, one installer at a time (ssl-renew, or the server at start
// and reload).

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::certrenew {

struct PairPaths {
  std::string cert;
  std::string key;
};

// The certificate keeps the mode of the file it replaces (0644 when new); the key is 0600.
// Errors: "write TLS cert: …" or "write TLS key: …".
Status InstallPair(const PairPaths& paths, std::string_view certPEM, std::string_view keyPEM);

// Settles an install that a crash interrupted (see above). Returns whether there was one.
Result<bool> RecoverPair(const PairPaths& paths);

// The name a file of the pair is staged under.
std::string StagedPath(const std::string& target);

}  // namespace quorvan::certrenew
