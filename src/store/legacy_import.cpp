/*
 * Imports a one-off JSON dump, kept beside the database file, into an empty database.
 * importJSONIfPresent derives the dump path and returns quietly when the file cannot be read or
 * users already has rows. Otherwise it parses the whole text and collects the four arrays as
 * pointers into the parsed tree. insertAll then writes users, tokens, sessions and payments inside
 * one transaction, and the dump is renamed only after the commit succeeds. The field helpers throw
 * DecodeError on a type mismatch; both catch sites turn it into a failed Status.
 */
#include "store/legacy_import.hpp"

#include "common/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "store/crypto.hpp"
#include "store/dbtime.hpp"

namespace quorvan::store {

namespace {

using json = nlohmann::json;

// ASCII-only folding: bytes outside A-Z, including every byte of a multi-byte UTF-8 letter, stay
// as they are. The unsigned char cast keeps std::tolower defined for bytes above 127.
std::string lowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The dump was written by a decoder that matched keys without regard to case (an exact match
// wins over a folded one).
const json* member(const json& object, std::string_view key) {
  // Example for key "email": an object holding both "Email" and "email" yields "email". One
  // holding only "Email" misses here and is found by the folded scan, which takes the first member
  // whose lowered name equals the key, so callers must pass the key in lower case.
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (lowerASCII(it.key()) == key) return &*it;
  }
  return nullptr;
}

struct DecodeError {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw DecodeError{std::move(message)}; }

const json* field(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::int64_t intField(const json& object, std::string_view key) {
  const json* v = field(object, key);
  // A JSON null counts as absent and gives 0. A float such as 1.5 or a string such as "3" throws
  // instead of being converted.
  if (v == nullptr) return 0;
  if (!v->is_number_integer())
    fail("json: cannot decode " + v->dump() + " as integer \"" + std::string(key) + "\"");
  return v->get<std::int64_t>();
}

std::string stringField(const json& object, std::string_view key) {
  const json* v = field(object, key);
  if (v == nullptr) return {};
  if (!v->is_string())
    fail("json: cannot decode " + v->dump() + " as string \"" + std::string(key) + "\"");
  return v->get<std::string>();
}

std::optional<std::string> timeField(const json& object, std::string_view key) {
  const json* v = field(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string())
    fail("json: cannot decode " + v->dump() + " as time \"" + std::string(key) + "\"");
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) fail("parsing time " + v->dump() + " as RFC 3339");
  return FormatDBTime(*t);
}

std::string requiredTime(const json& object, std::string_view key) {
  // Used for columns that must hold a time: a missing or null value becomes the formatted zero
  // Time instead of failing the import.
  return timeField(object, key).value_or(FormatDBTime(Time{}));
}

std::vector<const json*> array(const json& dump, std::string_view key) {
  std::vector<const json*> out;
  const json* v = field(dump, key);
  if (v == nullptr) return out;
  // An absent or null array yields an empty list, so a dump without "payments" still imports, and
  // null elements are skipped. The pointers point into the caller's parsed tree, which must
  // outlive the returned vector.
  if (!v->is_array()) fail("json: \"" + std::string(key) + "\" is not an array");
  for (const json& element : *v) {
    if (element.is_null()) continue;
    if (!element.is_object())
      fail("json: element of \"" + std::string(key) + "\" is not an object");
    out.push_back(&element);
  }
  return out;
}

struct Dump {
  std::vector<const json*> users, tokens, sessions, payments;
};

// Users go first because the other three tables carry user_id, and ids are inserted as they are so
// those references still match. The first failing insert returns at once, so the caller never
// commits. The sqlite_sequence reseeding runs only when its delete succeeds, and its results are
// ignored. Each counter is set to its table's highest id, or 0 when the table is empty.
Status insertAll(sql::Conn& conn, const Dump& dump) {
  for (const json* u : dump.users) {
    auto st = conn.Run(
        "INSERT INTO users(id,email,password_hash,role,plan,bytes_used,bytes_reset_at,created_at) "
        "VALUES(?,?,?,?,?,?,?,?)",
        intField(*u, "id"), lowerASCII(stringField(*u, "email")), stringField(*u, "password_hash"),
        stringField(*u, "role"), stringField(*u, "plan"), intField(*u, "bytes_used"),
        requiredTime(*u, "bytes_reset_at"), requiredTime(*u, "created_at"));
    if (!st) return st;
  }
  for (const json* t : dump.tokens) {
    auto st = conn.Run(
        "INSERT INTO api_tokens(id,user_id,name,token_hash,prefix,created_at,revoked_at) "
        "VALUES(?,?,?,?,?,?,?)",
        intField(*t, "id"), intField(*t, "user_id"), stringField(*t, "name"),
        stringField(*t, "token_hash"), stringField(*t, "prefix"), requiredTime(*t, "created_at"),
        timeField(*t, "revoked_at"));
    if (!st) return st;
  }
  for (const json* s : dump.sessions) {
    // The dump's sites served the plain cookie name; only the digest of the id is kept.
    auto st = conn.Run(
        "INSERT INTO sessions(id_hash,user_id,expires_at,plain_cookie) VALUES(?,?,?,1)",
        Sha256Hex(stringField(*s, "id")), intField(*s, "user_id"), requiredTime(*s, "expires_at"));
    if (!st) return st;
  }
  for (const json* p : dump.payments) {
    auto st = conn.Run(
        "INSERT INTO payments(id,user_id,plan,amount,authority,ref_id,status,created_at,paid_at) "
        "VALUES(?,?,?,?,?,?,?,?,?)",
        intField(*p, "id"), intField(*p, "user_id"), stringField(*p, "plan"),
        intField(*p, "amount"), stringField(*p, "authority"), stringField(*p, "ref_id"),
        stringField(*p, "status"), requiredTime(*p, "created_at"), timeField(*p, "paid_at"));
    if (!st) return st;
  }
  // New rows continue after the imported ids.
  if (conn.Exec("DELETE FROM sqlite_sequence")) {
    (void)conn.Exec(
        "INSERT INTO sqlite_sequence(name,seq) SELECT 'users', COALESCE(MAX(id),0) FROM users");
    (void)conn.Exec(
        "INSERT INTO sqlite_sequence(name,seq) SELECT 'api_tokens', COALESCE(MAX(id),0) FROM "
        "api_tokens");
    (void)conn.Exec(
        "INSERT INTO sqlite_sequence(name,seq) SELECT 'payments', COALESCE(MAX(id),0) FROM "
        "payments");
  }
  return {};
}

}  // namespace

Status importJSONIfPresent(sql::Conn& conn, const std::string& db_path) {
  std::string dump_path = db_path;
  // Example: "/srv/app.db" becomes "/srv/app.json", while "/srv/state" becomes "/srv/state.json".
  if (dump_path.ends_with(".db")) dump_path.resize(dump_path.size() - 3);
  dump_path += ".json";

  auto contents = ReadWholeFile(dump_path);
  if (!contents) return {};  // absent or unreadable: nothing to import
  std::string text = std::move(*contents);

  auto users = conn.QueryInt("SELECT COUNT(*) FROM users");
  if (!users) return Fail(users.error());
  // Any existing user skips the import and leaves the dump file untouched.
  if (*users > 0) return {};

  // parsed is declared before dump, in the same scope, because dump holds raw pointers into it.
  json parsed;
  Dump dump;
  try {
    parsed = json::parse(text);
    if (!parsed.is_object()) fail("json: the dump is not an object");
    dump.users = array(parsed, "users");
    dump.tokens = array(parsed, "tokens");
    dump.sessions = array(parsed, "sessions");
    dump.payments = array(parsed, "payments");
  } catch (const json::exception& e) {
    return Fail(e.what());
  } catch (const DecodeError& e) {
    return Fail(e.message);
  }

  auto tx = sql::Tx::Begin(conn);
  if (!tx) return Fail(tx.error());
  // Fields are read row by row inside insertAll, so a bad value in a later row throws after
  // earlier rows were written in the open transaction; the catch returns without committing.
  try {
    if (auto st = insertAll(conn, dump); !st) return st;
  } catch (const json::exception& e) {
    return Fail(e.what());
  } catch (const DecodeError& e) {
    return Fail(e.message);
  }
  // The rename to "<dump>.migrated" follows only a successful commit, and its result is ignored.
  // If the dump held users, a later start finds them and skips the import.
  if (auto st = tx->Commit(); !st) return st;

  (void)std::rename(dump_path.c_str(), (dump_path + ".migrated").c_str());
  return {};
}

}  // namespace quorvan::store
