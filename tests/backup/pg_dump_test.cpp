// Backups of a store on PostgreSQL: pg_dump's command line never holds the password, the dump
// is stored beside the SQLite backups and restores with the pg_restore command the panel names.

#include "backup/pg_dump.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "arvan/s3_server.hpp"
#include "backup/service.hpp"
#include "certs/temp_dir.hpp"
#include "common/program.hpp"
#include "testing/pg_database.hpp"

namespace quorvan::backup {
namespace {

using quorvan::testing::S3Server;
using quorvan::testing::TempDir;

TEST(PgDumpCommand, ThePasswordTravelsOnlyInTheEnvironment) {
  auto command = pgDumpCommand(
      "/usr/bin/pg_dump",
      "postgresql://quorvan:se%27cr%5Cet-pw@db.example.com:6432/qv?sslmode=require", "/tmp/x.dump");
  ASSERT_TRUE(command.has_value()) << command.error().Message();
  const std::vector<std::string> want = {
      "/usr/bin/pg_dump", "--format=custom", "--no-password", "--file=/tmp/x.dump",
      "--dbname=user='quorvan' dbname='qv' host='db.example.com' port='6432' "
      "sslmode='require'"};
  EXPECT_EQ(command->argv, want);
  EXPECT_EQ(command->env, std::vector<std::string>{"PGPASSWORD=se'cr\\et-pw"});

  auto bad = pgDumpCommand("/usr/bin/pg_dump", "postgresql://u:pw-9931@h:x/qv", "/tmp/x.dump");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().find("pw-9931"), std::string::npos) << bad.error().Message();
}

class PostgresBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::quorvan::testing::UseFreshPgDatabase(&cluster_, &source_);
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = cluster_->CreateDatabase();
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    target_ = *made;
  }
  void TearDown() override {
    store_.reset();
    for (const std::string& name : {source_, target_}) {
      if (!name.empty()) {
        EXPECT_TRUE(cluster_->DropDatabase(name).has_value());
      }
    }
  }

  TempDir dir_;
  ::quorvan::testing::PgCluster* cluster_ = nullptr;
  std::string source_, target_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(PostgresBackupTest, ADumpUnderTheBackupPrefixThatPgRestoreReads) {
  S3Server s3(dir_.Path("s3"));
  auto opened = store::Store::OpenPostgres(cluster_->URL(source_));
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  store_ = std::move(*opened);
  ASSERT_TRUE(store_->CreateUserPhone("09120000001", "N", "M", "user", "free").has_value());
  auto client =
      arvan::Client::New({s3.Endpoint(), S3Server::kAccessKey, S3Server::kSecretKey, "qv-backups",
                          "", "", ""});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  Service service;
  service.Store = store_.get();
  service.Arvan = &*client;
  service.Tmp = dir_.Path("data/tmp");
  service.DatabaseURL = cluster_->URL(source_);

  auto created = service.Create();
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_TRUE(std::regex_match(created->Name, std::regex(R"(quorvan-\d{8}-\d{6}\.dump)")))
      << created->Name;
  EXPECT_TRUE(std::filesystem::is_empty(service.Tmp));

  // The panel's restore refuses before it downloads anything, naming the tool.
  auto restore = service.Restore(created->Name);
  ASSERT_FALSE(restore.has_value());
  EXPECT_NE(restore.error().Message().find("pg_restore --clean --if-exists --no-owner"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(service.Tmp));

  // What the operator does instead.
  const std::string file = dir_.Path("restore.dump");
  ASSERT_TRUE(client->DownloadBackup({}, created->Name, file).has_value());
  std::ifstream in(file, std::ios::binary);
  std::string magic(5, '\0');
  in.read(magic.data(), 5);
  EXPECT_EQ(magic, "PGDMP");
  std::ostringstream out, err;
  auto restored = RunProgram({std::string(::quorvan::testing::kPgBinDir) + "/pg_restore",
                              "--clean", "--if-exists", "--no-owner",
                              "--dbname=" + cluster_->URL(target_), file},
                             "/", out, err);
  ASSERT_TRUE(restored.has_value()) << restored.error().Message() << err.str();
  auto copy = store::Store::OpenPostgres(cluster_->URL(target_));
  ASSERT_TRUE(copy.has_value()) << copy.error().Message();
  auto user = (*copy)->GetUserByPhone("09120000001");
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->FirstName, "N");
}

}  // namespace
}  // namespace quorvan::backup
