// The portal in a real browser: headless Chromium (playwright-core) against the real binary.
// Screenshots land in <build>/portal-screenshots for a person to look at.

#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/harness.hpp"
#include "testing/peer_process.hpp"

namespace quorvan::web {
namespace {

TEST(PortalBrowser, PublicPagesAndContactForm) {
  e2e::TempDir dir;
  auto env = e2e::TestServerEnv(dir.Path());
  e2e::ServerProcess server(dir.Path(), env);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  const e2e::Ports ports = server.BoundPorts();

  const std::string base = "http://127.0.0.1:" + std::to_string(ports.publicPort);
  const std::string shots = QUORVAN_BINARY_DIR "/portal-screenshots";
  const std::string profile = (dir.Path() / "chromium-profile").string();
  quorvan::testing::PeerProcess browser(
      {"node", QUORVAN_SOURCE_DIR "/tests/node/portal_browser.mjs", base, shots, profile}, {});
  std::string report;
  bool ok = false;
  while (auto line = browser.ReadLine(std::chrono::seconds(120))) {
    report += *line + "\n";
    if (*line == "ok") ok = true;
  }
  EXPECT_TRUE(ok) << report << "\nserver output:\n" << server.Output();
  EXPECT_TRUE(std::filesystem::exists(shots + "/home-360.png"));
  EXPECT_TRUE(std::filesystem::exists(shots + "/contact-1366.png"));
}

}  // namespace
}  // namespace quorvan::web
