/*
 * Checks that the quoted includes of a source tree only point down a layered module order. Parse
 * turns the order text into (module, row) pairs, and Row and ModuleOf answer lookups against them.
 * CheckFile scans one file's lines with quotedInclude and compares rows, and CheckTree runs every
 * .cpp and .hpp under a root through CheckFile in sorted order. Format renders each Violation as a
 * "src/"-prefixed location and a message.
 */
#include "layering/layers.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/text.hpp"

namespace quorvan::layering {
namespace {

// True only when the prefix is followed by a slash, so "web" holds "web/x.cpp" but neither
// "webby/x.cpp" nor the bare path "web".
bool isFolderPrefix(std::string_view prefix, std::string_view path) {
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

// The quoted target of an #include line, or "" for anything else (system headers included).
std::string_view quotedInclude(std::string_view line) {
  // Spaces are allowed around the hash and after "include", so "#  include" still counts, while a
  // line starting with "//" fails the hash test and is ignored.
  line = TrimASCIISpace(line);
  if (!line.starts_with('#')) return {};
  line = TrimASCIISpace(line.substr(1));
  if (!line.starts_with("include")) return {};
  line = TrimASCIISpace(line.substr(7));
  if (!line.starts_with('"')) return {};
  // A line with no closing quote gives "", so it is treated as no include at all.
  auto end = line.find('"', 1);
  if (end == std::string_view::npos) return {};
  return line.substr(1, end - 1);
}

}  // namespace

Result<Layers> Layers::Parse(std::string_view text) {
  Layers layers;
  // row advances only on lines that listed a module, while lineNo counts every line for error
  // messages; in the tests' order the "# top first" line takes no row and "main" is row 0.
  int row = 0;
  int lineNo = 0;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    ++lineNo;
    std::string_view body = line;
    // Everything from the first hash on is dropped, so "web client   # peers" gives two modules on
    // one row.
    if (auto hash = body.find('#'); hash != std::string_view::npos) body = body.substr(0, hash);
    std::istringstream words{std::string(body)};
    bool any = false;
    for (std::string module; words >> module;) {
      // Row searches the modules parsed so far, so a repeat on the same or an earlier line fails
      // with the current line number.
      if (layers.Row(module) >= 0) {
        return Fail("line " + std::to_string(lineNo) + ": " + module + " is listed twice",
                    ErrorKind::kInvalidArgument);
      }
      layers.modules_.emplace_back(module, row);
      any = true;
    }
    if (any) ++row;
  }
  // Text holding only comments or blank lines is an error rather than an empty order.
  if (layers.modules_.empty()) return Fail("no modules listed", ErrorKind::kInvalidArgument);
  return layers;
}

int Layers::Row(std::string_view module) const {
  for (const auto& [name, row] : modules_) {
    if (name == module) return row;
  }
  return -1;
}

std::string Layers::ModuleOf(std::string_view path) const {
  // A path with no folder belongs to "main" only when "main" is listed; otherwise it has no
  // module.
  if (path.find('/') == std::string_view::npos) return Row("main") >= 0 ? "main" : "";
  std::string best;
  for (const auto& [name, row] : modules_) {
    // The longest match wins, so with both "transport" and "transport/quic" listed,
    // "transport/quic/q.cpp" goes to "transport/quic".
    if (isFolderPrefix(name, path) && name.size() > best.size()) best = name;
  }
  return best;
}

std::vector<Violation> CheckFile(const Layers& layers, std::string_view path,
                                 std::string_view contents) {
  std::vector<Violation> out;
  const std::string self = layers.ModuleOf(path);
  if (self.empty()) {
    out.push_back({std::string(path), 0, "is in no module of the order"});
    return out;
  }
  const int selfRow = layers.Row(self);
  int lineNo = 0;
  std::size_t pos = 0;
  // The bound is <= so that a final line without a trailing newline is still scanned; empty
  // contents are scanned once, as one empty line.
  while (pos <= contents.size()) {
    auto end = contents.find('\n', pos);
    if (end == std::string_view::npos) end = contents.size();
    std::string_view line = contents.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    std::string_view target = quotedInclude(line);
    // A bare name is a file of the including folder.
    if (target.empty() || target.find('/') == std::string_view::npos) continue;
    // The target is resolved with the same folder rules as a file path, so include paths are read
    // as relative to the source root.
    const std::string other = layers.ModuleOf(target);
    if (other == self) continue;
    const std::string targetText(target);
    if (other.empty()) {
      out.push_back({std::string(path), lineNo, self + " includes " + targetText +
                                                    ", which is in no module of the order"});
    } else if (layers.Row(other) == selfRow) {
      out.push_back({std::string(path), lineNo,
                     self + " includes " + targetText + " of " + other +
                         ", a module on its own line of the order"});
    } else if (layers.Row(other) < selfRow) {
      out.push_back({std::string(path), lineNo,
                     self + " includes " + targetText + " of " + other + ", which is above it"});
    }
  }
  return out;
}

Result<std::vector<Violation>> CheckTree(const Layers& layers,
                                         const std::filesystem::path& srcRoot) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  // The error code ends the walk at the first failure, and the whole check then fails instead of
  // returning a partial list.
  for (fs::recursive_directory_iterator it(srcRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const auto ext = it->path().extension();
    if (it->is_regular_file() && (ext == ".cpp" || ext == ".hpp")) files.push_back(it->path());
  }
  if (ec) return Fail("reading " + srcRoot.string() + ": " + ec.message());
  // Sorting fixes the report order whatever order the directory walk used.
  std::sort(files.begin(), files.end());
  std::vector<Violation> out;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    // One unreadable file fails the whole tree.
    if (!in) return Fail("cannot read " + file.string());
    std::stringstream contents;
    contents << in.rdbuf();
    // Paths are made relative to srcRoot with forward slashes, so ModuleOf sees "web/x.cpp" on
    // every platform.
    auto found = CheckFile(layers, fs::relative(file, srcRoot).generic_string(), contents.str());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

std::string Format(const Violation& v) {
  return "src/" + v.file + (v.line > 0 ? ":" + std::to_string(v.line) : "") + ": " + v.message;
}

}  // namespace quorvan::layering
