// The systemd units in deploy/: systemd's verifier accepts them (it needs no running systemd,
// only the programs they start to exist, so they are checked as copies that start the built
// program), and the units agree with each other and with the program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "certs/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kDeploy = fs::path(QUORVAN_SOURCE_DIR) / "deploy";
constexpr std::string_view kInstalledBinary = "/usr/local/bin/quorvan";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of the first "Key=" line of a unit ("" when there is none).
std::string Setting(const std::string& unit, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(unit, m, std::regex("(^|\\n)" + key + "=([^\\n]*)"))) return "";
  return m[2];
}

struct ShellRun {
  int status = -1;
  std::string output;  // standard output and error together
};

ShellRun Shell(const std::string& command) {
  ShellRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) run.output.append(buf, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<fs::path> Units() {
  std::vector<fs::path> units;
  for (const auto& e : fs::directory_iterator(kDeploy)) {
    const auto ext = e.path().extension();
    if (ext == ".service" || ext == ".timer") units.push_back(e.path());
  }
  std::sort(units.begin(), units.end());
  return units;
}

// The verifier reports unknown keys and values it cannot parse as warnings with status 0, so
// anything it says counts as a failure.
TEST(SystemdUnits, VerifierAcceptsThemAsTheyStartTheBuiltProgram) {
  quorvan::testing::TempDir dir;
  std::string names;
  const auto units = Units();
  ASSERT_GE(units.size(), 6u);
  for (const auto& unit : units) {
    std::string text = ReadFile(unit);
    for (std::size_t at = 0; (at = text.find(kInstalledBinary, at)) != std::string::npos;) {
      text.replace(at, kInstalledBinary.size(), QUORVAN_BIN);
      at += std::string_view(QUORVAN_BIN).size();
    }
    std::ofstream(dir.Path(unit.filename().string())) << text;
    names += " " + unit.filename().string();
  }
  const ShellRun run = Shell("cd '" + dir.Path("") + "' && systemd-analyze verify --man=no" + names);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
}

TEST(SystemdUnits, AgreeWithEachOther) {
  const std::string server = ReadFile(kDeploy / "quorvan.service");
  const std::string renew = ReadFile(kDeploy / "quorvan-ssl-renew.service");
  const std::string backup = ReadFile(kDeploy / "quorvan-backup.service");
  const std::string client = ReadFile(kDeploy / "quorvan-client.service");

  // The renewal signals the pid file the server writes, in the directory the server's unit
  // owns.
  const std::string pidFile = Setting(server, "Environment=PID_FILE");
  EXPECT_EQ(pidFile, "/run/quorvan/server.pid");
  EXPECT_EQ(Setting(server, "RuntimeDirectory"), "quorvan");
  EXPECT_NE(Setting(renew, "ExecStart").find("ssl-renew --env /etc/quorvan/quorvan.env --reload-pid " + pidFile),
            std::string::npos);
  EXPECT_EQ(Setting(renew, "SuccessExitStatus"), "10");  // renewed is not a failure
  // A unit that shares the runtime directory would delete it, pid file and all, when it ends.
  EXPECT_EQ(Setting(renew, "RuntimeDirectory"), "");

  // One data directory, one settings file, one working directory for the three server-side
  // units: a backup or renewal that looked elsewhere would act on nothing.
  for (const std::string* unit : {&server, &renew, &backup}) {
    EXPECT_EQ(Setting(*unit, "Environment=DATA_DIR"), "/var/lib/quorvan/data");
    EXPECT_EQ(Setting(*unit, "WorkingDirectory"), "/var/lib/quorvan");
    EXPECT_EQ(Setting(*unit, "User"), "quorvan");
    EXPECT_NE(Setting(*unit, "ExecStart").find(" --env /etc/quorvan/quorvan.env"), std::string::npos);
  }
  EXPECT_EQ(Setting(server, "Restart"), "on-failure");
  EXPECT_EQ(Setting(server, "RestartPreventExitStatus"), "2");
  EXPECT_FALSE(Setting(server, "LimitNOFILE").empty());

  // The client's token comes from a file, never from the unit's own text.
  EXPECT_EQ(Setting(client, "Environment=QUORVAN_TOKEN_FILE"), "%d/token");
  EXPECT_EQ(client.find("--token"), std::string::npos);
  EXPECT_EQ(client.find("QUORVAN_TOKEN="), std::string::npos);
}

}  // namespace
