// Opening: connection settings, the schema, migrations of older files and the legacy import.

#include <fstream>
#include <set>

#include "fixture.hpp"
#include "store/crypto.hpp"
#include "store/schema.hpp"

namespace quorvan::store::testing {
namespace {

// Names of tables or indexes, leaving out SQLite's own objects such as sqlite_sequence and
// autoindexes. A failed query gives an empty set.
std::set<std::string> schemaObjects(sql::Conn& conn, const char* type) {
  auto stmt =
      conn.Query("SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%'", type);
  std::set<std::string> names;
  while (stmt && *stmt->Step()) names.insert(stmt->Text(0));
  return names;
}

// Joins every object's CREATE text ordered by name, so two snapshots match only when nothing was
// added, dropped or altered. Gives an empty string when the query fails.
std::string schemaSql(sql::Conn& conn) {
  auto stmt = conn.Query(
      "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
  if (!stmt || !*stmt->Step()) return {};
  return stmt->Text(0);
}

// Column names by cid, which is declaration order. This shows whether migrated columns were
// appended or sit where a fresh file puts them.
std::vector<std::string> columnsInOrder(sql::Conn& conn, const char* table) {
  auto stmt = conn.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
  std::vector<std::string> names;
  while (stmt && *stmt->Step()) names.push_back(stmt->Text(0));
  return names;
}

// Binary mode writes the text byte for byte, without newline translation.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(Open, FreshFileGetsEveryTableIndexAndWal) {
  TempDir dir;
  std::string path = dir.File("nested/data/quorvan.db");  // parents are created
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_EQ((*store)->Path(), path);
  QV_ASSERT_OK((*store)->Ping());

  auto conn = InspectFile(path);
  // A fresh file has exactly these nine tables and nine indexes. A table or index added to the
  // schema must be added here too.
  EXPECT_EQ(schemaObjects(*conn, "table"),
            (std::set<std::string>{"users", "api_tokens", "sessions", "payments", "settings",
                                   "plans", "otps", "contact_messages", "used_pending"}));
  EXPECT_EQ(schemaObjects(*conn, "index"),
            (std::set<std::string>{"idx_tokens_hash", "idx_tokens_user", "idx_sessions_user",
                                   "idx_payments_authority", "idx_payments_user", "idx_plans_sort",
                                   "idx_otps_phone_purpose", "idx_contact_messages_created",
                                   "idx_users_phone"}));
  // In a fresh file, phone and the names follow email directly. A migrated file appends them
  // instead.
  EXPECT_EQ(columnsInOrder(*conn, "users"),
            (std::vector<std::string>{"id", "email", "phone", "first_name", "last_name",
                                      "password_hash", "role", "plan", "bytes_used",
                                      "bytes_reset_at", "created_at", "plan_expires_at"}));
  // Journal mode is read through a separate connection. WAL is stored in the file, so this shows
  // the file itself was switched, not just the store's connection.
  auto mode = conn->Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->Step());
  EXPECT_EQ(mode->Text(0), "wal");
  // umask(022) sets the mask and returns the previous one, so the expected mode is 0755 minus the
  // old mask. For example, 0755 stays 0755 under 022 and becomes 0700 under 077.
  EXPECT_EQ(std::filesystem::status(dir.File("nested")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755) & ~std::filesystem::perms(::umask(022) & 0777));

  // A second open changes nothing.
  std::string before = schemaSql(*conn);
  // The inspection connection stays open across Close and the second Open, so it sees whatever the
  // second open might have changed.
  QV_ASSERT_OK((*store)->Close());
  auto again = Store::Open(path);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(schemaSql(*conn), before);
}

TEST(Open, JsonPathOpensTheDatabaseBesideIt) {
  TempDir dir;
  auto store = Store::Open(dir.File("state.json"));
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_EQ((*store)->Path(), dir.File("state.db"));
  EXPECT_TRUE(exists(dir.File("state.db")));
}

TEST(Open, RefusesAFileThatWillNotRunInWalMode) {
  // An in-memory database reports journal mode "memory".
  auto store = Store::Open(":memory:");
  ASSERT_FALSE(store.has_value());
  // Opening fails with the WAL step's prefix and the mode SQLite reported.
  EXPECT_EQ(store.error().Message(), "wal: expected WAL mode, got \"memory\"");
}

TEST(Open, NotADatabaseFails) {
  TempDir dir;
  // 4096 bytes of 'x' have no SQLite header. The failure surfaces at the first statement, the
  // switch to WAL.
  writeFile(dir.File("quorvan.db"), std::string(4096, 'x'));
  auto store = Store::Open(dir.File("quorvan.db"));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().Message(), "wal: PRAGMA journal_mode=WAL: file is not a database");
}


// Builds an old-shaped file directly, without the store, then lets Open migrate it and checks the
// columns, indexes, defaults and rows.
TEST(Open, MigratesAnOlderFileInPlace) {
  TempDir dir;
  std::string path = dir.File("quorvan.db");
  {
    auto conn = sql::SqliteConn::Open(path);
    ASSERT_TRUE(conn.has_value());
    QV_ASSERT_OK((*conn)->Exec(kOldShape));
  }
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();

  auto conn = InspectFile(path);
  // Migrated columns come after the old ones, because SQLite's ADD COLUMN appends. Code must read
  // columns by name, not by position.
  EXPECT_EQ(columnsInOrder(*conn, "users"),
            (std::vector<std::string>{"id", "email", "password_hash", "role", "plan", "bytes_used",
                                      "bytes_reset_at", "created_at", "phone", "first_name",
                                      "last_name", "plan_expires_at"}));
  // otps is rebuilt around phone and purpose, and its old e-mail-keyed row is dropped, not carried
  // over.
  EXPECT_EQ(columnsInOrder(*conn, "otps"),
            (std::vector<std::string>{"id", "phone", "code_hash", "purpose", "expires_at",
                                      "attempts", "created_at"}));
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM otps"), 0);
  EXPECT_TRUE(schemaObjects(*conn, "index").contains("idx_otps_phone_purpose"));
  EXPECT_TRUE(schemaObjects(*conn, "index").contains("idx_users_phone"));
  // The purchasable pro plan receives a 30-day duration and the free plan receives 0.
  EXPECT_EQ(Count(*conn, "SELECT duration_days FROM plans WHERE slug='pro'"), 30);
  EXPECT_EQ(Count(*conn, "SELECT duration_days FROM plans WHERE slug='free'"), 0);

  // Old rows are readable with the new columns at their defaults.
  auto user = (*store)->GetUser(1);
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->Email, "a@example.com");
  EXPECT_EQ(user->Phone, "");
  EXPECT_EQ(user->BytesUsed, 42);
  EXPECT_FALSE(user->PlanExpiresAt.has_value());

  // Two accounts may share the empty phone, never a real one.
  QV_ASSERT_OK(conn->Run("UPDATE users SET phone='09120000001' WHERE id=1"));
  // The rejected update shows that idx_users_phone is unique for real numbers.
  EXPECT_FALSE(conn->Run("UPDATE users SET phone='09120000001' WHERE id=2").has_value());

  // A plan that already has a duration keeps its value on the next start.
  QV_ASSERT_OK(conn->Run("UPDATE plans SET duration_days=0 WHERE slug='pro'"));
  QV_ASSERT_OK((*store)->Close());
  ASSERT_TRUE(Store::Open(path).has_value());
  EXPECT_EQ(Count(*conn, "SELECT duration_days FROM plans WHERE slug='pro'"), 0);
}

TEST(Open, DropsSessionsThatHoldTheirIdsInTheClear) {
  TempDir dir;
  std::string path = dir.File("quorvan.db");
  {
    auto conn = sql::SqliteConn::Open(path);
    ASSERT_TRUE(conn.has_value());
    QV_ASSERT_OK((*conn)->Exec(kOldShape));
    // This sessions table keeps the raw 64-character id as its primary key, a form the store
    // discards on open.
    const std::string old =
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES "
        "users(id) ON DELETE CASCADE, expires_at TEXT NOT NULL);"
        "CREATE INDEX idx_sessions_user ON sessions(user_id);"
        "INSERT INTO sessions VALUES('" + std::string(64, 'a') + "',1,'2099-01-01T00:00:00Z');";
    QV_ASSERT_OK((*conn)->Exec(old.c_str()));
  }
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  // The old id no longer signs in, because the table was rebuilt empty.
  QV_EXPECT_ERR((*store)->GetSessionUser(std::string(64, 'a')), "نشست نامعتبر");

  auto conn = InspectFile(path);
  // Sessions are now keyed by id_hash and carry a plain_cookie flag.
  EXPECT_EQ(columnsInOrder(*conn, "sessions"),
            (std::vector<std::string>{"id_hash", "user_id", "expires_at", "plain_cookie"}));
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_TRUE(schemaObjects(*conn, "index").contains("idx_sessions_user"));
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM users"), 2) << "nothing else is lost";

  // Sessions of the new form survive the next start.
  auto fresh = (*store)->CreateSession(1, std::chrono::hours(1));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  QV_ASSERT_OK((*store)->Close());
  auto again = Store::Open(path);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE((*again)->GetSessionUser(fresh->ID).has_value());
}

// Mixed key case (Users, ID, Password_Hash) and unknown fields must still import. bytes_reset_at
// carries an offset and a fraction to check normalisation to UTC.
constexpr const char* kDump = R"json({
  "Users": [
    {"id": 7, "email": "Alice@Example.COM", "password_hash": "$2a$10$x", "role": "admin",
     "plan": "pro", "bytes_used": 123, "bytes_reset_at": "2025-05-01T10:00:00.75+03:30",
     "created_at": "2025-04-01T00:00:00Z", "unknown": true},
    {"ID": 3, "Email": "bob@example.com", "Password_Hash": "h", "role": "user", "plan": "free",
     "bytes_used": 0, "bytes_reset_at": "2025-05-01T00:00:00Z", "created_at": "2025-04-02T00:00:00Z"}
  ],
  "tokens": [
    {"id": 11, "user_id": 7, "name": "laptop", "token_hash": "abc", "prefix": "qv_1234567",
     "created_at": "2025-04-03T00:00:00Z"},
    {"id": 12, "user_id": 3, "name": "old", "token_hash": "def", "prefix": "qv_7654321",
     "created_at": "2025-04-03T00:00:00Z", "revoked_at": "2025-04-04T00:00:00Z"}
  ],
  "sessions": [{"id": "s1", "user_id": 7, "expires_at": "2030-01-01T00:00:00Z"}],
  "payments": [
    {"id": 40, "user_id": 7, "plan": "pro", "amount": 4900000, "authority": "A1", "ref_id": "R1",
     "status": "paid", "created_at": "2025-04-05T00:00:00Z", "paid_at": "2025-04-05T00:01:00Z"}
  ],
  "extra": {}
})json";

// On a successful import the dump is renamed to .migrated, so it is not read again.
TEST(Open, ImportsTheLegacyDumpOnce) {
  TempDir dir;
  writeFile(dir.File("quorvan.json"), kDump);
  auto store = Store::Open(dir.File("quorvan.db"));
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_FALSE(exists(dir.File("quorvan.json")));
  EXPECT_TRUE(exists(dir.File("quorvan.json.migrated")));

  auto alice = (*store)->GetUser(7);
  ASSERT_TRUE(alice.has_value()) << alice.error().Message();
  // E-mail is stored lower-cased.
  EXPECT_EQ(alice->Email, "alice@example.com");
  EXPECT_EQ(alice->Role, "admin");
  EXPECT_EQ(alice->BytesUsed, 123);
  EXPECT_EQ(FormatDBTime(alice->BytesResetAt), "2025-05-01T06:30:00Z");
  auto bob = (*store)->GetUser(3);
  ASSERT_TRUE(bob.has_value()) << bob.error().Message();
  EXPECT_EQ(bob->PasswordHash, "h");

  auto conn = InspectFile(dir.File("quorvan.db"));
  // Token 11 has no revoked_at and token 12 keeps its revocation time.
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM api_tokens WHERE revoked_at IS NULL"), 1);
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM api_tokens WHERE revoked_at='2025-04-04T00:00:00Z'"),
            1);
  // Sessions keep only the digest of their id, and still sign their user in by the id.
  const std::string imported = "SELECT COUNT(*) FROM sessions WHERE id_hash='" + Sha256Hex("s1") +
                               "' AND user_id=7 AND plain_cookie=1";
  // plain_cookie=1 marks imported sessions, whose cookie still holds the raw id.
  EXPECT_EQ(Count(*conn, imported.c_str()), 1);
  auto signedIn = (*store)->GetSessionUser("s1", true);
  ASSERT_TRUE(signedIn.has_value()) << signedIn.error().Message();
  EXPECT_EQ(signedIn->ID, 7);
  EXPECT_EQ(
      Count(*conn, "SELECT COUNT(*) FROM payments WHERE id=40 AND paid_at='2025-04-05T00:01:00Z'"),
      1);
  EXPECT_EQ(Count(*conn, "SELECT bytes_reset_at='2025-05-01T06:30:00Z' FROM users WHERE id=7"), 1);

  // New rows continue after the largest imported ids.
  auto created = (*store)->CreateUserPhone("09121111111", "Sara", "K", "user", "free");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // Ids continue past the largest imported ones: user 7 is followed by 8, and token 12 by 13.
  EXPECT_EQ(created->ID, 8);
  auto token = (*store)->CreateAPIToken(7, "t", 0);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(token->Record.ID, 13);

  // A dump that shows up again is not imported into a populated database.
  writeFile(dir.File("quorvan.json"), kDump);
  QV_ASSERT_OK((*store)->Close());
  auto again = Store::Open(dir.File("quorvan.db"));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(exists(dir.File("quorvan.json")));
  // Three users means the two imported plus one created; the reappearing dump added nothing.
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM users"), 3);
}

// Each bad dump must fail the open with the json migrate prefix. The dump must keep its name, no
// .migrated file may appear, and no user may be written, so the import is all or nothing.
TEST(Open, MalformedDumpFailsAndStaysInPlace) {
  struct Case {
    const char* name;
    const char* dump;
  };
  // The last case is valid JSON with valid times, but a token points at a user the dump does not
  // have.
  const Case cases[] = {
      {"not json", "{\"users\": ["},
      {"not an object", "[1,2]"},
      {"id as text",
       R"({"users":[{"id":"1","email":"a@b","bytes_reset_at":"2025-01-01T00:00:00Z","created_at":"2025-01-01T00:00:00Z"}]})"},
      {"bad time",
       R"({"users":[{"id":1,"email":"a@b","bytes_reset_at":"yesterday","created_at":"2025-01-01T00:00:00Z"}]})"},
      {"token of a missing user",
       R"({"users":[{"id":1,"email":"a@b","bytes_reset_at":"2025-01-01T00:00:00Z","created_at":"2025-01-01T00:00:00Z"}],
          "tokens":[{"id":1,"user_id":99,"name":"x","token_hash":"h","prefix":"p","created_at":"2025-01-01T00:00:00Z"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.File("quorvan.json"), c.dump);
    auto store = Store::Open(dir.File("quorvan.db"));
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().Message().starts_with("json migrate: ")) << store.error().Message();
    EXPECT_TRUE(exists(dir.File("quorvan.json")));
    EXPECT_FALSE(exists(dir.File("quorvan.json.migrated")));
    // Nothing of a half-imported dump remains.
    auto conn = InspectFile(dir.File("quorvan.db"));
    // InspectFile opens without creating, so this also shows that the database file and its users
    // table were left behind.
    EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM users"), 0);
  }
}

// Opening goes ahead when the dump path exists but cannot be read as a file.
TEST(Open, UnreadableDumpIsSkipped) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("quorvan.json"));  // exists but cannot be read
  auto store = Store::Open(dir.File("quorvan.db"));
  ASSERT_TRUE(store.has_value()) << store.error().Message();
}

// A .json path both names the dump to import and places the database beside it.
TEST(Open, JsonPathImportsTheDumpItNames) {
  TempDir dir;
  writeFile(dir.File("legacy.json"), kDump);
  auto store = Store::Open(dir.File("legacy.json"));
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_TRUE((*store)->GetUser(7).has_value());
  EXPECT_TRUE(exists(dir.File("legacy.json.migrated")));
}

TEST(TableColumns, MissingTableIsEmpty) {
  TempDir dir;
  auto conn = sql::SqliteConn::Open(dir.File("x.db"));
  ASSERT_TRUE(conn.has_value());
  // A table that does not exist gives an empty column list, not an error.
  auto cols = tableColumns(**conn, "users");
  ASSERT_TRUE(cols.has_value());
  EXPECT_TRUE(cols->empty());
  // The name is a value, not SQL.
  auto odd = tableColumns(**conn, "users); DROP TABLE x; --");
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(odd->empty());
}

// Callers tell "already taken" from other refusals by the kind, whatever the database's text
// says.
class ConnTest : public StoreTest {};

// Duplicate covers both a UNIQUE column and a primary key clash. CHECK and NOT NULL violations are
// both kConstraint, and a missing table is kOther.
TEST_P(ConnTest, ConstraintFailuresCarryTheirKind) {
  auto conn = Inspect();
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, slug TEXT UNIQUE, "
                            "n INTEGER NOT NULL CHECK (n > 0))"));
  ASSERT_TRUE(conn->Run("INSERT INTO t (id, slug, n) VALUES (1, 'a', 1)"));
  struct Case {
    const char* sql;
    ErrorKind kind;
  };
  for (const Case& c : {
           Case{"INSERT INTO t (id, slug, n) VALUES (2, 'a', 1)", ErrorKind::kDuplicate},
           Case{"INSERT INTO t (id, slug, n) VALUES (1, 'b', 1)", ErrorKind::kDuplicate},
           Case{"INSERT INTO t (id, slug, n) VALUES (3, 'c', 0)", ErrorKind::kConstraint},
           Case{"INSERT INTO t (id, slug, n) VALUES (4, 'd', NULL)", ErrorKind::kConstraint},
           Case{"INSERT INTO nowhere VALUES (1)", ErrorKind::kOther},
       }) {
    SCOPED_TRACE(c.sql);
    auto st = conn->Run(c.sql);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Kind(), c.kind) << st.error().Message();
  }
}

// Runs on both backends, because the kind must come out the same from SQLite and PostgreSQL
// errors.
QV_ON_BOTH_BACKENDS(ConnTest);

}  // namespace
}  // namespace quorvan::store::testing
