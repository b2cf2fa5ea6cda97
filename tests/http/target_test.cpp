#include "http/target.hpp"

#include <gtest/gtest.h>

namespace quorvan::http {
namespace {

// Routes match on the same path however the target spells it.
TEST(DecodedPath, OriginAndAbsoluteFormsAlike) {
  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"/healthz", "/healthz"},
      {"/healthz?verbose=1", "/healthz"},
      {"http://tunnel.example.com/healthz", "/healthz"},
      {"https://tunnel.example.com:8443/healthz?x=1", "/healthz"},
      {"/%68ealthz", "/healthz"},
      {"http://h/_ws%2Fx", "/_ws/x"},
      {"http://h", "/"},
      {"/a%20b", "/a b"},
      {"/caf\xe9?q", "/caf\xe9"},  // not a URI: the raw path, undecoded
      {"/bad%zz", "/bad%zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(DecodedPath(c.target), c.want);
  }
}

}  // namespace
}  // namespace quorvan::http
