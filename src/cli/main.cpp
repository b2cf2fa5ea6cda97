#include "cli/main.hpp"

#include <cstdio>
#include <string_view>

namespace quorvan::cli {

int Main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::fputs("quorvan 0.1.0\n", stdout);
    return 0;
  }
  std::fputs("error: not implemented yet\n", stderr);
  return 1;
}

}  // namespace quorvan::cli
