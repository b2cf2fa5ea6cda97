#pragma once
// The include check: every quoted #include of the source tree must point down the module order
// written in src/layers.txt (one line a layer, the top first; a module may include itself and
// modules on lower lines only, never a peer on its own line). Pure over file contents, so the
// check is tested on small trees as well as run on the real one.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvan::layering {

class Layers {
 public:
  // "#" starts a comment; a module is a folder under src/ ("web", "transport/quic") or "main"
  // for the files directly in src/. A module listed twice is an error.
  static Result<Layers> Parse(std::string_view text);

  // The module a path under src/ belongs to: the longest listed module that is a folder
  // prefix of it, "main" for a file at the top, "" when no listed module holds it.
  std::string ModuleOf(std::string_view relativePath) const;
  // The row of a listed module (0 is the top), or -1.
  int Row(std::string_view module) const;

 private:
  std::vector<std::pair<std::string, int>> modules_;
};

struct Violation {
  std::string file;  // relative to the source root
  int line = 0;
  std::string message;
};

// One file's includes against the order.
std::vector<Violation> CheckFile(const Layers& layers, std::string_view relativePath,
                                 std::string_view contents);
// Every .cpp and .hpp under `srcRoot`, in path order.
Result<std::vector<Violation>> CheckTree(const Layers& layers, const std::filesystem::path& srcRoot);

std::string Format(const Violation& violation);

}  // namespace quorvan::layering
