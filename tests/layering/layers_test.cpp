/*
 * Tests the layering check on a small written order, then runs it over the real source tree. The
 * small order exercises ModuleOf's folder matching, Row comparisons, duplicate and empty orders,
 * and each kind of violation CheckFile reports, compared as Format strings.
 */
#include "layering/layers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quorvan::layering {
namespace {

// The rows come out as main 0, server 1, web and client 2, registry and transport/quic 3, mux 4
// and common 5; the comment line takes no row.
constexpr std::string_view kOrder = R"(# top first
main
server
web client   # peers
registry transport/quic
mux
common
)";

Layers order() {
  auto layers = Layers::Parse(kOrder);
  EXPECT_TRUE(layers.has_value());
  return *layers;
}

TEST(LayersTest, ModulesAndRows) {
  const Layers layers = order();
  struct Case {
    std::string_view path, module;
  };
  // "transport/tcptls" shares only the "transport" folder with a listed module and "webby" only a
  // string prefix with "web", so neither has a module.
  for (const Case& c : std::initializer_list<Case>{
           {"main.cpp", "main"},
           {"web/handler.cpp", "web"},
           {"web/templates/x.hpp", "web"},
           {"transport/quic/quic.cpp", "transport/quic"},
           {"transport/tcptls/tls.cpp", ""},
           {"webby/x.cpp", ""},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(layers.ModuleOf(c.path), c.module);
  }
  EXPECT_EQ(layers.Row("web"), layers.Row("client"));
  EXPECT_LT(layers.Row("server"), layers.Row("mux"));
  EXPECT_EQ(layers.Row("cli"), -1);

  auto twice = Layers::Parse("web\nmux web\n");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "line 2: web is listed twice");
  EXPECT_FALSE(Layers::Parse("# nothing\n").has_value());
}

TEST(LayersTest, IncludesPointDownTheOrder) {
  const Layers layers = order();
  struct Case {
    std::string_view file, contents;
    std::vector<std::string> found;
  };
  // The first file reports nothing because each of its lines is allowed or skipped: its own
  // module, a system header, the lower modules web and mux (the latter written with spaces after
  // the hash), a bare local name and a commented-out include.
  for (const Case& c : std::vector<Case>{
           {"server/a.cpp",
            "#include \"server/a.hpp\"\n#include <vector>\n#include \"web/h.hpp\"\n"
            "#  include \"mux/s.hpp\"\n#include \"local.hpp\"\n// #include \"main.hpp\" is text\n",
            {}},
           {"mux/s.hpp", "#pragma once\n#include \"server/server.hpp\"\n",
            {"src/mux/s.hpp:2: mux includes server/server.hpp of server, which is above it"}},
           {"web/h.cpp", "#include \"client/c.hpp\"\n",
            {"src/web/h.cpp:1: web includes client/c.hpp of client, a module on its own line of "
             "the order"}},
           {"registry/r.cpp", "\n\n#include \"cli/runtime.hpp\"\n",
            {"src/registry/r.cpp:3: registry includes cli/runtime.hpp, which is in no module of "
             "the order"}},
           {"common/x.cpp", "#include \"transport/quic/q.hpp\"\n#include \"mux/m.hpp\"",
            {"src/common/x.cpp:1: common includes transport/quic/q.hpp of transport/quic, which "
             "is above it",
             "src/common/x.cpp:2: common includes mux/m.hpp of mux, which is above it"}},
           {"cli/main.cpp", "", {"src/cli/main.cpp: is in no module of the order"}},
       }) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> found;
    // Comparing formatted strings checks file, line number and message at once.
    for (const auto& v : CheckFile(layers, c.file, c.contents)) found.push_back(Format(v));
    EXPECT_EQ(found, c.found);
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The check the build relies on: the real tree against the real order.
TEST(LayersTest, SourceTreeFollowsTheOrder) {
  // QUORVAN_SOURCE_DIR is used as the root holding src, whose layers.txt is the real order.
  const std::filesystem::path src = std::filesystem::path(QUORVAN_SOURCE_DIR) / "src";
  auto layers = Layers::Parse(readFile(src / "layers.txt"));
  // ASSERT stops here and shows the parse error instead of checking the tree against nothing.
  ASSERT_TRUE(layers.has_value()) << layers.error().Message();
  auto found = CheckTree(*layers, src);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  std::string report;
  for (const auto& v : *found) report += Format(v) + "\n";
  // Each violation is printed on its own line in the failure message, so a failing build shows
  // exactly which includes break the order.
  EXPECT_TRUE(found->empty()) << report;
}

}  // namespace
}  // namespace quorvan::layering
