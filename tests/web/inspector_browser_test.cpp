// The client's request inspector in a real browser, with a real tunnel in front of the local
// service: the node script sends requests through the tunnel and watches them arrive.
// Screenshots land in <build>/portal-screenshots.

#include <gtest/gtest.h>

#include "e2e/client_fixture.hpp"
#include "testing/process.hpp"

namespace quorvan::e2e {
namespace {

class InspectorBrowser : public ClientE2E {};

TEST_F(InspectorBrowser, ListsLiveShowsBodiesAndReplays) {
  const unsigned short port = ClosedPort();
  const std::string inspector = "http://127.0.0.1:" + std::to_string(port);
  Process& client = startClient("ws", pro_.token,
                                {"--subdomain", "look", "--inspect", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(client.WaitForOutput("request inspector ready")) << client.Output();
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();
  const int before = service_->Requests();

  quorvan::testing::Process browser(
      {"node", QUORVAN_SOURCE_DIR "/tests/node/inspector_browser.mjs", inspector, url(""),
       "look.example.test", QUORVAN_BINARY_DIR "/portal-screenshots",
       (dir_.Path() / "chromium-profile").string()});
  std::string report;
  bool ok = false;
  while (auto line = browser.ReadLine(std::chrono::seconds(120))) {
    report += *line + "\n";
    if (*line == "ok") ok = true;
  }
  EXPECT_TRUE(ok) << report << "\nclient output:\n" << client.Output();
  // Four visits and the replay reached the service.
  EXPECT_EQ(service_->Requests(), before + 5) << report;
}

}  // namespace
}  // namespace quorvan::e2e
