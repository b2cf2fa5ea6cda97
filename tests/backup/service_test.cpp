// Backups and restores through the service against a real S3 server, into a store that is
// open and serving.

#include "backup/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "arvan/s3_server.hpp"
#include "certs/temp_dir.hpp"
#include "store/sqlite.hpp"
#include "testing/async.hpp"

namespace quorvan::backup {
namespace {

using quorvan::testing::S3Server;
using quorvan::testing::SilentListener;
using quorvan::testing::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> phones(store::Store& st) {
  std::vector<std::string> out;
  auto users = st.ListUsers();
  if (!users) throw std::runtime_error(users.error().Message());
  for (const auto& u : *users) out.push_back(u.Phone);
  return out;
}

bool emptyDir(const std::string& dir) {
  return !fs::exists(dir) || fs::is_empty(dir);
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : s3_(dir_.Path("s3")) {
    auto opened = store::Store::Open(dir_.Path("data/quorvan.db"));
    if (!opened) throw std::runtime_error(opened.error().Message());
    store_ = std::move(*opened);
    client_ = makeClient(S3Server::kSecretKey, s3_.Endpoint());
    service_.Store = store_.get();
    service_.Arvan = &*client_;
    service_.Tmp = dir_.Path("data/tmp");
  }
  static std::optional<arvan::Client> makeClient(const char* secret, const std::string& endpoint) {
    auto c = arvan::Client::New({endpoint, S3Server::kAccessKey, secret, "qv-backups", "", "", ""});
    if (!c) throw std::runtime_error(c.error().Message());
    return *c;
  }
  void addUser(const char* phone) {
    auto u = store_->CreateUserPhone(phone, "N", "M", "user", "free");
    ASSERT_TRUE(u.has_value()) << u.error().Message();
  }
  std::vector<std::string> stored() {
    std::vector<std::string> keys;
    auto list = client_->ListBackups({});
    if (!list) throw std::runtime_error(list.error().Message());
    for (const auto& o : *list) keys.push_back(o.Name + ":" + std::to_string(o.Size));
    return keys;
  }

  TempDir dir_;
  S3Server s3_;
  std::unique_ptr<store::Store> store_;
  std::optional<arvan::Client> client_;
  Service service_;
};

TEST_F(ServiceTest, NotReadyFailsAtOnce) {
  auto unready = arvan::Client::New({s3_.Endpoint(), S3Server::kAccessKey, "", "qv-backups", "", "", ""});
  ASSERT_TRUE(unready.has_value());
  for (const arvan::Client* c : {static_cast<const arvan::Client*>(nullptr),
                                static_cast<const arvan::Client*>(&*unready)}) {
    Service s = service_;
    s.Arvan = c;
    EXPECT_EQ(s.Create().error().Message(), "Arvan S3 is not ready");
    EXPECT_EQ(s.Restore("quorvan-x.db").error().Message(), "Arvan S3 is not ready");
  }
  EXPECT_FALSE(fs::exists(service_.Tmp));
}

TEST_F(ServiceTest, BackupThenRestoreIntoAServingStore) {
  addUser("09120000001");
  addUser("09120000002");
  auto created = service_.Create();
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_TRUE(std::regex_match(created->Name, std::regex(R"(quorvan-\d{8}-\d{6}\.db)")))
      << created->Name;
  EXPECT_EQ(stored(), std::vector<std::string>{created->Name + ":" +
                                               std::to_string(created->Size)});
  EXPECT_TRUE(emptyDir(service_.Tmp));

  addUser("09120000003");
  ASSERT_EQ(phones(*store_).size(), 3u);

  // The store keeps serving while the restore runs; no operation fails, and afterwards the
  // data is exactly the backup's.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::jthread reader([&] {
    while (!stop) {
      if (!store_->ListUsers() || !store_->Ping()) ++failures;
    }
  });
  struct Stopper {
    std::atomic<bool>& stop;
    ~Stopper() { stop = true; }
  } stopper{stop};
  for (const std::string& name : {created->Name, "backups/" + created->Name}) {
    SCOPED_TRACE(name);
    auto restored = service_.Restore(name);
    ASSERT_TRUE(restored.has_value()) << restored.error().Message();
    EXPECT_EQ(phones(*store_), (std::vector<std::string>{"09120000001", "09120000002"}));
    EXPECT_TRUE(emptyDir(service_.Tmp));
    addUser("09120000004");
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ServiceTest, FailedRestoresChangeNothing) {
  addUser("09120000001");
  ASSERT_TRUE(client_->EnsureBucket({}).has_value());
  std::string garbage(10000, 'g');
  std::istringstream in(garbage);
  ASSERT_TRUE(client_->UploadKey({}, "backups/not-a-db.db", in, 10000, "").has_value());
  auto wrong = makeClient("wrong-secret", s3_.Endpoint());
  struct Case {
    std::string name;
    const arvan::Client* client;
    std::string prefix;
  };
  const Case cases[] = {
      {"quorvan-20200101-000000.db", &*client_, "download: NoSuchKey: "},
      {"not-a-db.db", &*client_, "restore: file is not a database"},
      {"not-a-db.db", &*wrong, "download: SignatureDoesNotMatch: "},
  };
  std::vector<std::string> want{"09120000001"};
  int next = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.prefix);
    Service s = service_;
    s.Arvan = c.client;
    auto st = s.Restore(c.name);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << st.error().Message();
    EXPECT_EQ(phones(*store_), want);
    EXPECT_TRUE(emptyDir(s.Tmp));
    // The live file still takes writes.
    want.push_back("0912000000" + std::to_string(next++));
    addUser(want.back().c_str());
  }
}

TEST_F(ServiceTest, WrongCredentialsBackupIsRefused) {
  auto wrong = makeClient("wrong-secret", s3_.Endpoint());
  Service s = service_;
  s.Arvan = &*wrong;
  auto created = s.Create();
  ASSERT_FALSE(created.has_value());
  // The refused bucket check leaves the decision to the upload, which says why.
  EXPECT_EQ(created.error().Message().rfind("upload: SignatureDoesNotMatch: ", 0), 0u)
      << created.error().Message();
  EXPECT_TRUE(emptyDir(s.Tmp));
  ASSERT_TRUE(client_->EnsureBucket({}).has_value());
  EXPECT_TRUE(stored().empty());
}

// A store, a client for an S3 server of the test's choosing, and the service between them.
struct Rig {
  Rig(TempDir& dir, const quorvan::testing::S3Server& s3, std::string bucket, std::string caFile) {
    auto opened = store::Store::Open(dir.Path("data/quorvan.db"));
    if (!opened) throw std::runtime_error(opened.error().Message());
    store = std::move(*opened);
    arvan::Config cfg{s3.Endpoint(), S3Server::kAccessKey, S3Server::kSecretKey, bucket, "", "", ""};
    cfg.CAFile = std::move(caFile);
    auto c = arvan::Client::New(cfg);
    if (!c) throw std::runtime_error(c.error().Message());
    client = std::move(*c);
    service.Store = store.get();
    service.Arvan = &*client;
    service.Tmp = dir.Path("data/tmp");
  }
  std::unique_ptr<store::Store> store;
  std::optional<arvan::Client> client;
  Service service;
};

// The object store over HTTPS on a certificate of its own, trusted through the client's CA
// file (ARVAN_CA_FILE): backup, listing and restore; without that file nothing is sent.
TEST(BackupOverTLS, BackupListAndRestoreWithTheStoresOwnCertificate) {
  TempDir dir;
  const std::string key = dir.Path("s3.key"), cert = dir.Path("s3.crt");
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + key +
      " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  S3Server s3(dir.Path("s3"), {.tlsKey = key, .tlsCert = cert});
  ASSERT_TRUE(s3.Endpoint().starts_with("https://"));

  Rig untrusting(dir, s3, "qv-backups", "");
  auto refused = untrusting.service.Create();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("bucket: ")) << refused.error().Message();
  untrusting.store.reset();

  Rig rig(dir, s3, "qv-backups", cert);
  ASSERT_TRUE(rig.store->CreateUserPhone("09120000001", "N", "M", "user", "free"));
  auto created = rig.service.Create();
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->Warning, "");
  auto listed = rig.client->ListBackups({});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, created->Name);
  EXPECT_EQ((*listed)[0].Size, created->Size);

  ASSERT_TRUE(rig.store->CreateUserPhone("09120000002", "N", "M", "user", "free"));
  auto restored = rig.service.Restore(created->Name);
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  EXPECT_EQ(phones(*rig.store), std::vector<std::string>{"09120000001"});
}

// Keys that may write objects but not ask about the bucket: the backup goes through with a
// warning; into a bucket that is not there, the upload fails and says why.
TEST(BackupBucketCheck, ARefusedCheckIsAWarningWhenTheUploadGoesThrough) {
  TempDir dir;
  S3Server s3(dir.Path("s3"), {.buckets = "qv-backups", .refuseBucketCheck = true});
  {
    Rig rig(dir, s3, "qv-backups", "");
    auto created = rig.service.Create();
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    EXPECT_EQ(created->Warning,
              "bucket check refused (HTTP 403); the upload went through, so the keys may write "
              "but not check the bucket");
    auto listed = rig.client->ListBackups({});
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    EXPECT_EQ(listed->size(), 1u);
  }
  Rig missing(dir, s3, "not-there", "");
  auto failed = missing.service.Create();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("upload: NoSuchBucket: "))
      << failed.error().Message();
  EXPECT_TRUE(emptyDir(missing.service.Tmp));
}

// A database whose file went away under the running server (a moved or mistyped data
// directory) is never uploaded: an empty snapshot would become the newest backup.
TEST_F(ServiceTest, DatabaseFileGoneIsRefused) {
  fs::rename(dir_.Path("data"), dir_.Path("moved"));
  auto created = service_.Create();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Message(),
            "database not found: " + dir_.Path("data/quorvan.db") + " (is DATA_DIR right?)");
  EXPECT_FALSE(fs::exists(dir_.Path("data")));
  ASSERT_TRUE(client_->EnsureBucket({}).has_value());
  EXPECT_TRUE(stored().empty());
}

// The backup subcommand runs beside a server that keeps writing: each snapshot must be one
// consistent moment. Every write transaction adds a user and bumps the first user's counter,
// so a consistent copy always has bytes_used == users - 1.
TEST_F(ServiceTest, BackupDuringWritesIsConsistent) {
  addUser("09120000000");
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::string writeError;
  struct Stopper {
    std::atomic<bool>& stop;
    ~Stopper() { stop = true; }
  };
  std::jthread writer([&] {
    auto conn = store::sql::SqliteConn::Open(dir_.Path("data/quorvan.db"));
    if (!conn) {
      writeError = conn.error().Message();
      return;
    }
    for (int i = 1; !stop; ++i) {
      auto tx = store::sql::Tx::Begin(**conn, /*immediate=*/true);
      auto ins = (*conn)->Run(
          "INSERT INTO users(email,password_hash,bytes_reset_at,created_at) VALUES(?,?,?,?)",
          "w" + std::to_string(i) + "@example.com", "h", "2026-01-01T00:00:00Z",
          "2026-01-01T00:00:00Z");
      auto upd = (*conn)->Run("UPDATE users SET bytes_used = bytes_used + 1 WHERE id = 1");
      if (!tx || !ins || !upd || !tx->Commit()) {
        writeError = "write failed";
        return;
      }
      ++writes;
    }
  });
  Stopper stopper{stop};  // declared after the thread: runs first, so the join ends
  // The backup side opens the file on its own, as the subcommand does.
  auto other = store::Store::Open(dir_.Path("data/quorvan.db"));
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  Service s = service_;
  s.Store = other->get();
  std::vector<std::string> names;
  for (int round = 0; round < 3; ++round) {
    for (int spins = 0; writes < 50 * (round + 1) && spins < 20000; ++spins) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    s.Now = [round] { return std::chrono::system_clock::time_point(std::chrono::hours(round)); };
    auto created = s.Create();
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    names.push_back(created->Name);
  }
  stop = true;
  writer.join();
  ASSERT_TRUE(writeError.empty()) << writeError;
  std::int64_t lastUsers = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string copy = dir_.Path("check-" + name);
    ASSERT_TRUE(client_->DownloadBackup({}, name, copy).has_value());
    auto conn = store::sql::SqliteConn::Open(copy, false);
    ASSERT_TRUE(conn.has_value());
    auto users = (*conn)->QueryInt("SELECT COUNT(*) FROM users");
    auto used = (*conn)->QueryInt("SELECT bytes_used FROM users WHERE id = 1");
    ASSERT_TRUE(users && used);
    EXPECT_EQ(*used, *users - 1);
    EXPECT_GT(*users, lastUsers);  // later backups see later moments
    lastUsers = *users;
  }
}

// The portal's restore: the browser goes away while the download hangs, the awaiting coroutine
// is cancelled, the transfer is aborted and the database is left alone.
TEST_F(ServiceTest, CancelledAsyncRestoreStopsTheTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  addUser("09120000001");
  SilentListener silent;
  auto hanging = makeClient(S3Server::kSecretKey, silent.Endpoint());
  Service s = service_;
  s.Arvan = &*hanging;
  BlockingPool pool(2);
  boost::asio::io_context ctx;
  auto start = std::chrono::steady_clock::now();
  auto which = quorvan::testing::RunAsync(
      ctx, [&]() -> boost::asio::awaitable<std::size_t> {
        boost::asio::steady_timer browserGone(co_await boost::asio::this_coro::executor,
                                              std::chrono::milliseconds(200));
        auto r = co_await (s.RestoreAsync(pool, "quorvan-x.db") ||
                           browserGone.async_wait(boost::asio::use_awaitable));
        co_return r.index();
      }());
  EXPECT_EQ(which, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(phones(*store_), std::vector<std::string>{"09120000001"});
  EXPECT_TRUE(emptyDir(s.Tmp));

  // And the same service, not cancelled, completes through the pool.
  boost::asio::io_context ctx2;
  auto created = quorvan::testing::RunAsync(ctx2, service_.CreateAsync(pool));
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  pool.Join();
}

}  // namespace
}  // namespace quorvan::backup
