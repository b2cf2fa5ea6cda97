// The object-store client against a real S3 server that checks Signature V4.

#include "arvan/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "arvan/s3_server.hpp"
#include "certs/temp_dir.hpp"

namespace quorvan::arvan {
namespace {

using quorvan::testing::S3Server;
using quorvan::testing::SilentListener;
using quorvan::testing::TempDir;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(NormalizePrefix, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},           {"/", ""},         {"///", ""},       {" backups ", "backups/"},
      {"/db", "db/"},     {"a/b/", "a/b/"},  {"//a/b//", "a/b/"}, {" \t/x/ ", "x/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizePrefix(c.in), c.want);
  }
}

TEST(ClientNew, ReadinessAndPrefixes) {
  struct Case {
    Config cfg;
    bool ready;
    bool enabled;
    const char* backupPrefix;
  };
  const Case cases[] = {
      {{"s3.example", "ak", "sk", "b", "", "", ""}, true, true, "backups/"},
      {{"s3.example", "ak", "", "b", "", "/db", ""}, false, false, "db/"},
      {{"s3.example", "ak", "", "b", "rel", "/", " https://cdn.example/// "}, false, true, "backups/"},
      {{" ", "ak", "sk", "b", "rel", "", ""}, false, false, "backups/"},
      {{"http://127.0.0.1:9", "ak", "sk", " ", "", "", ""}, false, false, "backups/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.Endpoint + "|" + c.cfg.SecretKey + "|" + c.cfg.BackupPrefix);
    auto client = Client::New(c.cfg);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_EQ(client->S3Ready(), c.ready);
    EXPECT_EQ(client->Enabled(), c.enabled);
    EXPECT_EQ(client->BackupPrefix(), c.backupPrefix);
  }
  auto trimmed = Client::New({"s3.example", "ak", "", "b", "rel", "", " https://cdn.example/// "});
  EXPECT_EQ(trimmed->Settings().PublicURL, "https://cdn.example");

  for (const char* bad : {"https://s3.example/path", "http://", "s3.example:99999", "a b",
                          "user@s3.example", "[::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Client::New({bad, "ak", "sk", "b", "", "", ""}).has_value());
  }
}

TEST(ClientNew, BackupsAreNeverWhereReleasesArePublished) {
  struct Case {
    std::string name;
    Config cfg;
    std::string err;  // "" when accepted
  };
  const Case cases[] = {
      {"separate prefixes", {"s3.example", "ak", "sk", "b", "releases/", "backups/", "https://cdn.example/b"}, ""},
      {"backups inside releases",
       {"s3.example", "ak", "sk", "b", "/files", "files/backups", ""},
       "ARVAN_PREFIX \"files/\" and ARVAN_BACKUP_PREFIX \"files/backups/\" overlap: backups would "
       "sit among the public release files; give them prefixes of their own"},
      {"one prefix for both", {"s3.example", "ak", "sk", "b", "x", "x/", ""}, "overlap"},
      {"releases inside backups", {"s3.example", "", "", "b", "backups/rel", "", "https://cdn.example"}, "overlap"},
      {"overlap without keys or public URL: nothing is written or served",
       {"s3.example", "ak", "", "b", "x", "x", ""}, ""},
      {"public URL over the whole bucket",
       {"s3.example", "ak", "sk", "b", "/", "", "https://cdn.example/b"},
       "ARVAN_PUBLIC_BASE_URL with an empty ARVAN_PREFIX would serve the whole bucket, backups "
       "included; set ARVAN_PREFIX to the release files' own prefix"},
      {"public URL at the backups",
       {"s3.example", "ak", "sk", "b", "releases/", "/db/", "https://s3.example/b/db/"},
       "ARVAN_PUBLIC_BASE_URL \"https://s3.example/b/db/\" points at ARVAN_BACKUP_PREFIX \"db/\": "
       "backups must never be public"},
      {"public URL at the default backups", {"", "", "", "b", "rel", "", "https://cdn.example/backups"}, "points at"},
      {"a name that merely ends alike", {"", "", "", "b", "rel", "", "https://cdn.example/oldbackups"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status checked = CheckBackupsPrivate(c.cfg);
    auto client = Client::New(c.cfg);
    if (c.err.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().Message();
      EXPECT_TRUE(client.has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().Message().find(c.err), std::string::npos) << checked.error().Message();
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Message(), checked.error().Message());
  }
}

TEST(ClientNew, CAFileMustExist) {
  Config cfg{"https://127.0.0.1:9", "ak", "sk", "b", "", "", ""};
  cfg.CAFile = " /nonexistent/ca.pem ";
  auto c = Client::New(cfg);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(),
            "ARVAN_CA_FILE /nonexistent/ca.pem: no such file (PEM certificates to trust)");
}

TEST(ClientNew, NotConfiguredOperations) {
  auto client = Client::New({"s3.example", "ak", "", "b", "", "", ""});
  ASSERT_TRUE(client.has_value());
  std::stop_token none;
  EXPECT_TRUE(client->EnsureBucket(none).has_value());  // no request at all
  std::istringstream data("x");
  EXPECT_EQ(client->UploadBackup(none, "a.db", data, 1).error().Message(),
            "Arvan S3 is not configured (Access/Secret/Endpoint/Bucket)");
  EXPECT_EQ(client->ListBackups(none).error().Message(), "Arvan S3 is not configured");
  std::ostringstream out;
  EXPECT_EQ(client->DownloadKey(none, "backups/a.db", out).error().Message(),
            "Arvan S3 is not configured");
}

class ClientS3Test : public ::testing::Test {
 protected:
  ClientS3Test() : server_(dir_.Path("s3")) {}
  Client client(const char* secret = S3Server::kSecretKey, std::string endpoint = "") {
    Config cfg;
    cfg.Endpoint = endpoint.empty() ? server_.Endpoint() : endpoint;
    cfg.AccessKey = S3Server::kAccessKey;
    cfg.SecretKey = secret;
    cfg.Bucket = "quorvan-backups";
    cfg.BackupPrefix = "/backups";
    auto c = Client::New(cfg);
    if (!c) throw std::runtime_error(c.error().Message());
    return *c;
  }
  Status put(const Client& c, const std::string& key, const std::string& body) {
    std::istringstream in(body);
    return c.UploadKey({}, key, in, static_cast<std::int64_t>(body.size()), "");
  }

  TempDir dir_;
  S3Server server_;
};

TEST_F(ClientS3Test, UploadListAndDownload) {
  Client c = client();
  for (int i = 0; i < 2; ++i) {  // the second time it is already there
    auto st = c.EnsureBucket({});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  std::string body(300 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  const std::string local = dir_.Path("work/quorvan-20260101-000000.db");
  std::filesystem::create_directories(dir_.Path("work"));
  std::ofstream(local, std::ios::binary) << body;
  {
    std::ifstream in(local, std::ios::binary);
    auto up = c.UploadBackup({}, local, in, static_cast<std::int64_t>(body.size()));
    ASSERT_TRUE(up.has_value()) << up.error().Message();
  }
  // A folder marker, an object inside that folder, a key that needs encoding, and an object
  // outside the backup prefix. (No "&": the test server escapes it twice in listings.)
  ASSERT_TRUE(put(c, "backups/old/", "").has_value());
  ASSERT_TRUE(put(c, "backups/old/deep one+=;?.db", "deep").has_value());
  ASSERT_TRUE(put(c, "releases/quorvan-linux-amd64", "bin").has_value());

  auto list = c.ListBackups({});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Key, "backups/old/deep one+=;?.db");
  EXPECT_EQ((*list)[0].Name, "deep one+=;?.db");
  EXPECT_EQ((*list)[0].Size, 4);
  EXPECT_EQ((*list)[1].Key, "backups/quorvan-20260101-000000.db");
  EXPECT_EQ((*list)[1].Name, "quorvan-20260101-000000.db");
  EXPECT_EQ((*list)[1].Size, static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE((*list)[1].URL.empty());
  auto age = std::chrono::system_clock::now() - (*list)[1].LastModified;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"quorvan-20260101-000000.db", body},
      {"backups/quorvan-20260101-000000.db", body},
      {"backups/old/deep one+=;?.db", "deep"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string target = dir_.Path("down/nested/copy.db");
    auto got = c.DownloadBackup({}, cs.name, target);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(readAll(target), cs.want);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  std::ostringstream out;
  auto missing = c.DownloadKey({}, "backups/nope.db", out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNoRow));
  EXPECT_EQ(missing.error().Message().rfind("NoSuchKey: ", 0), 0u) << missing.error().Message();
  EXPECT_TRUE(out.str().empty());
}

TEST_F(ClientS3Test, ListingWalksEveryPage) {
  Client c = client();
  ASSERT_TRUE(c.EnsureBucket({}).has_value());
  constexpr int kObjects = 1003;  // the service answers at most 1000 keys a page
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = w; i < kObjects; i += 4) {
        char key[64];
        std::snprintf(key, sizeof key, "backups/quorvan-%04d.db", i);
        if (!put(c, key, "x")) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(failed.load(), 0);
  auto list = c.ListBackups({});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kObjects));
  for (int i = 0; i < kObjects; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "quorvan-%04d.db", i);
    ASSERT_EQ((*list)[i].Name, name);
  }
}

TEST_F(ClientS3Test, WrongSecretIsRefusedAndChangesNothing) {
  Client good = client();
  ASSERT_TRUE(good.EnsureBucket({}).has_value());
  ASSERT_TRUE(put(good, "backups/a.db", "aaaa").has_value());

  Client bad = client("not-the-secret");
  const std::string prefix = "SignatureDoesNotMatch: ";
  // HEAD answers with a status alone: a bad signature reads as a refused check.
  auto ensure = bad.EnsureBucket({});
  ASSERT_FALSE(ensure.has_value());
  EXPECT_EQ(ensure.error().Message(), "bucket check refused (HTTP 403)");
  EXPECT_TRUE(ensure.error().Is(ErrorKind::kRefused));
  std::istringstream in("bbbb");
  auto up = bad.UploadKey({}, "backups/a.db", in, 4, "");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().Message().rfind(prefix, 0), 0u) << up.error().Message();
  EXPECT_FALSE(bad.ListBackups({}).has_value());
  std::ostringstream out;
  EXPECT_FALSE(bad.DownloadKey({}, "backups/a.db", out).has_value());
  EXPECT_TRUE(out.str().empty());

  std::ostringstream check;
  ASSERT_EQ(good.DownloadKey({}, "backups/a.db", check).value_or(-1), 4);
  EXPECT_EQ(check.str(), "aaaa");
}

// Without a scheme the endpoint is spoken to over TLS: a plain-HTTP server cannot answer.
TEST_F(ClientS3Test, EndpointWithoutSchemeUsesTLS) {
  Client tls = client(S3Server::kSecretKey, "127.0.0.1:" + std::to_string(server_.Port()));
  auto st = tls.EnsureBucket({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().find("SignatureDoesNotMatch"), std::string::npos);
  EXPECT_TRUE(client().EnsureBucket({}).has_value());
}

TEST(ClientCancel, StopAbortsATransferInFlight) {
  SilentListener silent;
  auto c = Client::New({silent.Endpoint(), "ak", "sk", "b", "", "", ""});
  ASSERT_TRUE(c.has_value());
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  std::ostringstream out;
  auto got = c->DownloadKey(stop.get_token(), "backups/a.db", out);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrorKind::kCanceled)) << got.error().Message();
  EXPECT_LT(took, std::chrono::seconds(5));

  // A stop requested before the call: no request at all.
  auto again = c->ListBackups(stop.get_token());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrorKind::kCanceled));
}

}  // namespace
}  // namespace quorvan::arvan
