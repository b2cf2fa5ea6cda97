#pragma once
// The Go programs the interoperability tests talk to (tests/peers/<name>), built on first use
// from the Go sources that Debian's golang-*-dev packages install.
//
// The binary is cached in the build tree and rebuilt when its source is newer; the test
// processes that ctest runs at once take turns through a lock file, and a build lands under
// its final name only when whole. Go's own build cache (the user's, ~/.cache/go-build) is
// shared by every build tree, so the sanitizer builds reuse what the first one compiled.

#include <string>
#include <string_view>

namespace quorvan::testing {

// The path of the built peer tests/peers/<name>; empty when `go build` failed.
std::string GoPeerBinary(std::string_view name);

}  // namespace quorvan::testing
