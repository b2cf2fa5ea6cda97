/*
 * Masks secret flag values in argv in place. It scans arguments the way the flag parser writes
 * them, and for a name in kSecretFlags overwrites the text after '=' or the whole next argument
 * with '*'.
 */
#include "cli/hide_secrets.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace quorvan::cli {
namespace {

constexpr std::array<std::string_view, 2> kSecretFlags = {"token", "basic-auth"};

void mask(char* value) { std::memset(value, '*', std::strlen(value)); }

}  // namespace

void HideSecretArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "--") return;  // the rest is not flags
    if (!arg.starts_with('-')) continue;
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    bool secret = false;
    for (const auto flag : kSecretFlags) secret = secret || name == flag;
    if (!secret) continue;
    if (eq != std::string_view::npos) {
      // The dash count (arg.data() - argv[i]) plus eq+1 addresses the first byte after '=' in
      // argv's own buffer.
      mask(argv[i] + (arg.data() - argv[i]) + eq + 1);
    } else if (i + 1 < argc) {
      mask(argv[++i]);
    }
  }
}

}  // namespace quorvan::cli
