#include "cli/hide_secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::cli {
namespace {

// Runs HideSecretArguments over a copy of `args` (argv[0] included) and returns what is left.
std::vector<std::string> hidden(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  HideSecretArguments(static_cast<int>(argv.size()), argv.data());
  return args;
}

TEST(HideSecretArguments, MasksTheValuesOfSecretFlagsOnly) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {{"quorvan", "client", "--token", "qv_abc", "--port", "3000"},
       {"quorvan", "client", "--token", "******", "--port", "3000"}},
      {{"quorvan", "client", "-token=qv_abc", "--basic-auth=u:pw"},
       {"quorvan", "client", "-token=******", "--basic-auth=****"}},
      {{"quorvan", "client", "--basic-auth", "a:1", "-basic-auth", "b:22"},
       {"quorvan", "client", "--basic-auth", "***", "-basic-auth", "****"}},
      // A flag at the end has no value to hide; after "--" nothing is a flag.
      {{"quorvan", "client", "--server", "x", "--token"}, {"quorvan", "client", "--server", "x", "--token"}},
      {{"quorvan", "client", "--", "--token", "t"}, {"quorvan", "client", "--", "--token", "t"}},
      // Names that only begin like a secret flag are not one.
      {{"quorvan", "client", "--tokens", "t", "--token-file", "f"},
       {"quorvan", "client", "--tokens", "t", "--token-file", "f"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hidden(c.in), c.out);
}

}  // namespace
}  // namespace quorvan::cli
