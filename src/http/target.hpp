#pragma once
// The path a request target names, for routing: the decoded path of an origin-form target
// ("/a%20b?q=1" -> "/a b") and of an absolute-form one ("http://host/healthz?x" -> "/healthz")
// alike, so that a proxy-style request cannot reach a route by another spelling or miss one.
// Pure; safe from any thread.

#include <string>
#include <string_view>

namespace quorvan::http {

// A target that does not parse as a URI reference (raw bytes above 0x7F, a bad escape) gives
// its text before the first "?", undecoded; it matches no route by accident.
std::string DecodedPath(std::string_view target);

}  // namespace quorvan::http
