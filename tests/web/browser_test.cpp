// The portal in a real browser: headless Chromium (playwright-core) against the real binary.
// Screenshots land in <build>/portal-screenshots for a person to look at.

#include <gtest/gtest.h>

#include <filesystem>

#include "arvan/s3_server.hpp"
#include "e2e/harness.hpp"
#include "testing/process.hpp"

namespace quorvan::web {
namespace {

// Runs one browser script against the server and reports its lines; true when it ended "ok".
bool RunBrowser(const std::vector<std::string>& args, std::string& report) {
  quorvan::testing::Process browser(args);
  bool ok = false;
  while (auto line = browser.ReadLine(std::chrono::seconds(120))) {
    report += *line + "\n";
    if (*line == "ok") ok = true;
  }
  return ok;
}


TEST(PortalBrowser, PublicPagesAndContactForm) {
  e2e::TempDir dir;
  auto env = e2e::TestServerEnv(dir.Path());
  e2e::ServerProcess server(dir.Path(), env);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  const e2e::Ports ports = server.BoundPorts();

  const std::string base = "http://127.0.0.1:" + std::to_string(ports.publicPort);
  const std::string shots = QUORVAN_BINARY_DIR "/portal-screenshots";
  const std::string profile = (dir.Path() / "chromium-profile").string();
  std::string report;
  const bool ok = RunBrowser(
      {"node", QUORVAN_SOURCE_DIR "/tests/node/portal_browser.mjs", base, shots, profile}, report);
  EXPECT_TRUE(ok) << report << "\nserver output:\n" << server.Output();
  EXPECT_TRUE(std::filesystem::exists(shots + "/home-360.png"));
  EXPECT_TRUE(std::filesystem::exists(shots + "/contact-1366.png"));
}

// The administrator's whole panel, with the S3 peer as the object store of the backups.
TEST(PortalBrowser, AdministrationPanel) {
  e2e::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "s3");
  quorvan::testing::S3Server s3((dir.Path() / "s3").string());
  auto env = e2e::TestServerEnv(dir.Path());
  env["ARVAN_ENDPOINT"] = s3.Endpoint();
  env["ARVAN_ACCESS_KEY"] = quorvan::testing::S3Server::kAccessKey;
  env["ARVAN_SECRET_KEY"] = quorvan::testing::S3Server::kSecretKey;
  env["ARVAN_BUCKET"] = "qv-backups";
  env["RELEASES_DIR"] = (dir.Path() / "releases").string();
  e2e::ServerProcess server(dir.Path(), env);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  const e2e::Ports ports = server.BoundPorts();

  const std::string base = "http://127.0.0.1:" + std::to_string(ports.publicPort);
  const std::string shots = QUORVAN_BINARY_DIR "/portal-screenshots";
  std::string report;
  const bool ok = RunBrowser({"node", QUORVAN_SOURCE_DIR "/tests/node/admin_browser.mjs", base, shots,
                              (dir.Path() / "chromium-profile").string(),
                              (dir.Path() / "server.log").string(), QUORVAN_BIN},
                             report);
  EXPECT_TRUE(ok) << report << "\nserver output:\n" << server.Output();
  EXPECT_TRUE(std::filesystem::exists(shots + "/admin-backup-360.png"));
}

}  // namespace
}  // namespace quorvan::web
