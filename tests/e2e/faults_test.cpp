// Faults from outside the program: the server killed outright in the middle of its work, a
// client that stops answering without closing, a disk that fills up, and a backup taken while
// the portal writes. Each leaves the data whole and the service serving.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "arvan/s3_server.hpp"
#include "e2e/client_fixture.hpp"
#include "store/sqlite.hpp"
#include "testing/secret_log.hpp"

namespace quorvan::e2e {
namespace {

using namespace std::chrono_literals;

// SQLite's own verdict on the whole file.
std::string IntegrityCheck(const std::filesystem::path& db) {
  auto conn = store::sql::SqliteConn::Open(db.string(), /*create=*/false);
  if (!conn) return conn.error().Message();
  std::string verdict;
  {
    auto stmt = (*conn)->Prepare("PRAGMA integrity_check");
    if (!stmt) return stmt.error().Message();
    auto row = stmt->Step();
    if (!row) return row.error().Message();
    verdict = *row ? stmt->Text(0) : "no answer";
  }
  (void)(*conn)->Close();
  return verdict;
}

class FaultsE2E : public ClientE2E {
 protected:
  std::filesystem::path dbPath() const { return dir_.Path() / "data" / "quorvan.db"; }

  // An administrator's session cookie, made in the database as a sign-in would.
  std::string adminCookie(const std::filesystem::path& path) {
    auto db = store::Store::Open(path.string());
    EXPECT_TRUE(db.has_value());
    EXPECT_TRUE((*db)->EnsureAdmin("09120000000"));
    auto admin = (*db)->GetUserByPhone("09120000000");
    EXPECT_TRUE(admin.has_value());
    auto session = (*db)->CreateSession(admin->ID, 24h, /*plain_cookie=*/true);
    EXPECT_TRUE(session.has_value());
    EXPECT_TRUE((*db)->Close());
    testing::RecordSecret(session->ID);
    return "quorvan_session=" + session->ID;
  }

  // An administrator's form post; true when the portal said it was done ("?ok=").
  bool adminPost(const std::string& cookie, const std::string& path, const std::string& form) {
    const std::string reply = RawHTTP(
        ports_.publicPort,
        "POST " + path + " HTTP/1.1\r\nHost: example.test\r\nOrigin: http://example.test\r\n"
        "Cookie: " + cookie + "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " + std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form,
        5s);
    const auto head = reply.substr(0, reply.find("\r\n\r\n"));
    return head.starts_with("HTTP/1.1 302") && head.find("?ok=") != std::string::npos;
  }

  // `count` users on the free plan, for writes that each change one of them.
  std::vector<std::int64_t> seedUsers(const std::filesystem::path& path, int count) {
    auto db = store::Store::Open(path.string());
    EXPECT_TRUE(db.has_value());
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) {
      auto user = (*db)->CreateUserPhone("0913" + std::to_string(1000000 + i), "W", "U", "user",
                                         "free");
      EXPECT_TRUE(user.has_value());
      ids.push_back(user->ID);
    }
    EXPECT_TRUE((*db)->Close());
    return ids;
  }
};

// SIGKILL while a download is relayed and while the administrator changes plans: the database
// opens whole, every change the portal acknowledged is there, and the client is back on its
// address once the server is up again.
TEST_F(FaultsE2E, SigkillMidTransfersAndWritesLosesNoAcknowledgedWrite) {
  const auto users = seedUsers(dbPath(), 60);
  const std::string cookie = adminCookie(dbPath());
  Process& client = startClient("ws", pro_.token, {"--subdomain", "kept"});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();
  const std::string host = "kept.example.test";

  std::atomic<bool> killed{false};
  std::thread download([&] { curl(host, "--limit-rate 20M " + url("/bytes?n=4294967296") + " -o /dev/null"); });
  // Round after round over the users, alternating the plan: the last plan acknowledged for a
  // user is what the database must hold, except for the one write in flight at the kill, which
  // may have landed or not.
  std::map<std::int64_t, std::string> acknowledged;
  std::int64_t inFlight = 0;
  std::atomic<int> acks{0};
  std::thread writer([&] {
    for (std::size_t i = 0; !killed; ++i) {
      const std::int64_t user = users[i % users.size()];
      const std::string plan = (i / users.size()) % 2 == 0 ? "pro" : "free";
      inFlight = user;
      if (adminPost(cookie, "/api/admin/set-plan",
                    "user_id=" + std::to_string(user) + "&plan=" + plan)) {
        acknowledged[user] = plan;
        ++acks;
      }
    }
  });
  for (int i = 0; i < 1000 && acks < 100; ++i) std::this_thread::sleep_for(10ms);
  server_->Kill();
  killed = true;
  writer.join();
  download.join();
  while (!server_->Exited()) std::this_thread::sleep_for(10ms);
  ASSERT_GE(acks.load(), 10) << server_->Output();

  EXPECT_EQ(IntegrityCheck(dbPath()), "ok");
  startServer();
  {
    auto db = store::Store::Open(dbPath().string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    for (const auto& [id, plan] : acknowledged) {
      if (id == inFlight) continue;
      auto user = (*db)->GetUser(id);
      ASSERT_TRUE(user.has_value());
      EXPECT_EQ(user->Plan, plan) << "user " << id << " lost an acknowledged change";
    }
    EXPECT_TRUE((*db)->Close());
  }
  ASSERT_TRUE(client.WaitForOutput("tunnel ready", 2, 30s)) << client.Output();
  EXPECT_EQ(curl(host, url("/hello")), "hello from local\n");
}

// A client stopped with SIGSTOP keeps its connection open and answers nothing. Within the
// keepalive (here 2 s) and the ping's answer budget (10 s) the server ends its session on every
// transport, and the one-tunnel account may connect again.
class StoppedClient : public FaultsE2E, public ::testing::WithParamInterface<std::string> {};

TEST_P(StoppedClient, ItsTunnelIsFreedWithinTheKeepalive) {
  constexpr auto kKeepalive = 2s;
  constexpr auto kBound = kKeepalive + 10s + 3s;  // ping interval, answer budget, scheduling slack
  ASSERT_EQ(server_->Stop(), 0) << server_->Output();
  env_["TUNNEL_KEEPALIVE"] = "2";
  startServer();
  Process& stopped = startClient(GetParam(), free_.token, {});
  ASSERT_TRUE(stopped.WaitForOutput("tunnel ready")) << stopped.Output();
  const std::string name = LastSubdomain(stopped.Output());
  ASSERT_EQ(::kill(stopped.Pid(), SIGSTOP), 0);
  const auto begun = std::chrono::steady_clock::now();
  while (tunnelsJSON().find("\"" + name + "\"") != std::string::npos &&
         std::chrono::steady_clock::now() - begun < kBound + 10s) {
    std::this_thread::sleep_for(100ms);
  }
  const auto took = std::chrono::steady_clock::now() - begun;
  std::printf("[ stopped  ] %s: tunnel freed after %lld ms\n", GetParam().c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, kBound) << server_->Output();

  Process& next = startClient(GetParam(), free_.token, {});
  EXPECT_TRUE(next.WaitForOutput("tunnel ready", 1, 20s)) << next.Output();
  ::kill(stopped.Pid(), SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(Transports, StoppedClient, ::testing::Values("ws", "quic", "tcp"),
                         [](const auto& info) { return info.param; });

// A small file system of the test's own at `path`, in a mount namespace of this test process
// (and the children it starts); false where the system allows neither.
bool MountSmallTmpfs(const std::filesystem::path& path, const std::string& size) {
  std::filesystem::create_directories(path);
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

// Fills the file system that holds `dir` until it refuses another byte.
void FillUp(const std::filesystem::path& dir) {
  std::ofstream out(dir / "filler", std::ios::binary);
  const std::string block(64 * 1024, 'x');
  while (out.write(block.data(), static_cast<long>(block.size())) && out.flush()) {
  }
}

// The database, a release upload and a backup on a full disk: each fails with a clear error,
// what was there before stays whole, and the server goes on serving; once there is room again,
// writes succeed.
TEST_F(FaultsE2E, AFullDiskFailsWritesClearlyAndKeepsWhatWasThere) {
  ASSERT_EQ(server_->Stop(), 0) << server_->Output();
  const auto disk = dir_.Path() / "disk";
  if (!MountSmallTmpfs(disk, "16m")) GTEST_SKIP() << "no private tmpfs here (needs mount rights)";
  std::filesystem::copy(dir_.Path() / "data", disk / "data",
                        std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(disk / "releases");
  std::filesystem::create_directories(dir_.Path() / "s3");
  quorvan::testing::S3Server s3((dir_.Path() / "s3").string(), {.buckets = "qv-backups"});
  env_["DATA_DIR"] = (disk / "data").string();
  env_["RELEASES_DIR"] = (disk / "releases").string();
  env_["TMPDIR"] = (disk / "tmp").string();
  env_["ARVAN_ENDPOINT"] = s3.Endpoint();
  env_["ARVAN_ACCESS_KEY"] = quorvan::testing::S3Server::kAccessKey;
  env_["ARVAN_SECRET_KEY"] = quorvan::testing::S3Server::kSecretKey;
  env_["ARVAN_BUCKET"] = "qv-backups";
  std::filesystem::create_directories(disk / "tmp");
  const auto db = disk / "data" / "quorvan.db";
  {
    auto store = store::Store::Open(db.string());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->Close());
  }
  startServer();
  const auto users = seedUsers(db, 3);
  const std::string session = adminCookie(db);
  ASSERT_TRUE(adminPost(session, "/api/admin/set-plan",
                        "user_id=" + std::to_string(users[0]) + "&plan=pro"))
      << server_->Output();

  FillUp(disk);
  // The database: a write is refused with an error, not acknowledged.
  EXPECT_FALSE(adminPost(session, "/api/admin/set-plan",
                         "user_id=" + std::to_string(users[1]) + "&plan=pro"));
  // A backup: its snapshot has no room, and the page says so.
  const std::string backup = RawHTTP(
      ports_.publicPort,
      "POST /api/admin/backup HTTP/1.1\r\nHost: example.test\r\nOrigin: http://example.test\r\n"
      "Cookie: " + session + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 20s);
  EXPECT_NE(backup.find("err="), std::string::npos) << backup << server_->Output();
  // A release upload: refused, nothing half-written left behind.
  const std::string release(2 * 1024 * 1024, 'r');
  std::ofstream(dir_.Path() / "quorvan-linux-amd64", std::ios::binary) << release;
  const std::string upload =
      Shell("curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Origin: http://example.test'"
            " -H 'Cookie: " + session + "' -F 'file=@" + (dir_.Path() / "quorvan-linux-amd64").string() +
            "' http://127.0.0.1:" + std::to_string(ports_.publicPort) + "/api/admin/upload-release");
  EXPECT_EQ(upload.find("ok="), std::string::npos) << upload << server_->Output();
  EXPECT_FALSE(std::filesystem::exists(disk / "releases" / "quorvan-linux-amd64"));
  // Still serving.
  EXPECT_TRUE(RawHTTP(ports_.publicPort, "GET /healthz HTTP/1.1\r\nHost: example.test\r\n"
                                         "Connection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 "));
  EXPECT_TRUE(RawHTTP(ports_.publicPort,
                      "GET / HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 200"));

  std::filesystem::remove(disk / "filler");
  EXPECT_TRUE(adminPost(session, "/api/admin/set-plan",
                        "user_id=" + std::to_string(users[2]) + "&plan=pro"))
      << server_->Output();
  EXPECT_EQ(server_->Stop(), 0) << server_->Output();
  server_.reset();
  EXPECT_EQ(IntegrityCheck(db), "ok");
  auto store = store::Store::Open(db.string());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->GetUser(users[0])->Plan, "pro");
  EXPECT_EQ((*store)->GetUser(users[1])->Plan, "free");
  EXPECT_EQ((*store)->GetUser(users[2])->Plan, "pro");
  EXPECT_TRUE((*store)->Close());
}

// `quorvan backup` while the portal writes as fast as it can: SQLite's backup copies a
// consistent snapshot without the writers ever seeing "database is locked", and the stored copy
// opens whole.
TEST_F(FaultsE2E, BackupUnderPortalWriteLoadIsWholeAndBlocksNoWriter) {
  const auto users = seedUsers(dbPath(), 10);
  const std::string cookie = adminCookie(dbPath());
  std::filesystem::create_directories(dir_.Path() / "s3");
  quorvan::testing::S3Server s3((dir_.Path() / "s3").string(), {.buckets = "qv-backups"});
  auto env = env_;
  env["ARVAN_ENDPOINT"] = s3.Endpoint();
  env["ARVAN_ACCESS_KEY"] = quorvan::testing::S3Server::kAccessKey;
  env["ARVAN_SECRET_KEY"] = quorvan::testing::S3Server::kSecretKey;
  env["ARVAN_BUCKET"] = "qv-backups";

  std::atomic<bool> done{false};
  std::atomic<int> refused{0}, written{0};
  std::thread writer([&] {
    for (std::size_t i = 0; !done; i = (i + 1) % users.size()) {
      const bool ok = adminPost(cookie, "/api/admin/set-plan",
                                "user_id=" + std::to_string(users[i]) +
                                    (i % 2 ? "&plan=pro" : "&plan=free"));
      ok ? ++written : ++refused;
    }
  });
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_.Path() / "none.env", std::ios::app).flush();
  auto [status, output] =
      RunQuorvan({"backup", "--env", (dir_.Path() / "none.env").string()}, env, dir_.Path(), 60s);
  std::this_thread::sleep_for(300ms);
  done = true;
  writer.join();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("locked"), std::string::npos) << output;
  EXPECT_EQ(output.find("busy"), std::string::npos) << output;
  EXPECT_EQ(refused.load(), 0) << server_->Output();
  EXPECT_GT(written.load(), 0);

  std::filesystem::path stored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path() / "s3")) {
    const std::string file = e.path().filename().string();
    // s3rver keeps an object's bytes in "<key>._S3rver_object", beside its metadata and digest.
    if (e.is_regular_file() && file.starts_with("quorvan-") && file.ends_with(".db._S3rver_object")) {
      stored = e.path();
    }
  }
  ASSERT_FALSE(stored.empty()) << output;
  EXPECT_EQ(IntegrityCheck(stored), "ok");
}

}  // namespace
}  // namespace quorvan::e2e
