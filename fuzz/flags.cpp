// The command line: the client's flag set, given arguments separated by NUL bytes in the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan::cli;
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Splits on NUL bytes: "a\0b" gives "a" and "b", a trailing NUL adds no empty argument, and
  // "a\0\0b" gives an empty one between them.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    // With no NUL left, the last piece takes the rest and the loop ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::string server, token, transport;
  std::int64_t port = 0;
  bool quiet = false;
  // Each kind of flag, string, integer and boolean, has a target, so Parse exercises each value
  // reader.
  FlagSet flags("client");
  flags.String(&server, "server", "", "tunnel server");
  flags.String(&token, "token", "", "API token");
  flags.String(&transport, "transport", "auto", "transport");
  flags.Int(&port, "port", 8080, "local service port");
  flags.Bool(&quiet, "quiet", false, "no request lines");
  std::string output;
  (void)flags.Parse(args, output);
  // Every argument also goes straight to the integer and boolean readers, whatever flag it may
  // follow.
  for (const auto& arg : args) {
    (void)ParseGoInt(arg);
    (void)ParseGoBool(arg);
  }
  return 0;
}
