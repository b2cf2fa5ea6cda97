/*
 * Issues, looks up, lists and revokes API tokens kept in the api_tokens table. CreateAPIToken
 * makes the secret and stores only its hash and display prefix, inside an immediate transaction
 * that also checks the per-user limit on active tokens; the full text is returned once.
 * LookupToken hashes the presented text and joins the owning user row in one query. scanToken
 * reads the six token columns starting at any column, so the joined user columns can follow from
 * column 6. Revoking only stamps revoked_at, so revoked rows still appear in ListTokens.
 */
#include "common/text.hpp"
#include "store/crypto.hpp"
#include "store/internal.hpp"
#include "store/store.hpp"
#include "store/token.hpp"

namespace quorvan::store {

namespace {

constexpr std::string_view kErrInvalidToken = "invalid token";
constexpr std::string_view kErrTokenRevoked = "token revoked";
constexpr std::string_view kErrTokenNotFound = "توکن پیدا نشد";

// A time column counts as set only when it is non-NULL and non-empty, so an empty revoked_at is
// treated like NULL.
bool hasTime(const sql::Stmt& stmt, int column) {
  return !stmt.IsNull(column) && !stmt.Text(column).empty();
}

// f is the index of the first token column, so the same reader serves queries that append other
// columns after the token ones.
APIToken scanToken(const sql::Stmt& s, int f = 0) {
  APIToken t;
  t.ID = s.Int(f + 0);
  t.UserID = s.Int(f + 1);
  t.Name = s.Text(f + 2);
  t.Prefix = s.Text(f + 3);
  t.CreatedAt = ParseDBTimeOrZero(s.Text(f + 4));
  if (hasTime(s, f + 5)) t.RevokedAt = ParseDBTimeOrZero(s.Text(f + 5));
  return t;
}

}  // namespace

Error ErrTokenLimit() { return Error("token limit reached", ErrorKind::kTokenLimit); }

std::string hashToken(std::string_view token) { return Sha256Hex(token); }

Result<Store::NewToken> Store::CreateAPIToken(std::int64_t user_id, std::string_view name,
                                              std::int64_t limit) {
  // 24 random bytes give 48 hex characters, so a token is 3 + 48 = 51 characters and its display
  // prefix is "qv_" plus the first 7 hex characters.
  auto secret = RandomHex(24);
  if (!secret) return Fail(secret.error());
  NewToken out;
  out.Token = std::string(kTokenPrefix) + *secret;
  Time created = now();
  std::string hash = hashToken(out.Token);
  std::string prefix = out.Token.substr(0, kTokenDisplayPrefixLen);

  auto held = hold();
  if (!held) return Fail(held.error());
  sql::Conn& conn = **held;
  // The writer lock is taken before counting, so no other creation (this process or another
  // one on the same database) can add a token between the count and the insert.
  auto tx = sql::Tx::Begin(conn, /*immediate=*/true);
  if (!tx) return Fail(tx.error());
  // A limit of zero or below means no limit, and revoked tokens don't count toward it. Example:
  // with limit 5 and 5 active tokens, creation fails with ErrTokenLimit before any insert.
  if (limit > 0) {
    auto active = conn.QueryInt(
        "SELECT COUNT(*) FROM api_tokens WHERE user_id=? AND revoked_at IS NULL", user_id);
    if (!active) return Fail(active.error());
    if (*active >= limit) return Fail(ErrTokenLimit());
  }
  auto id = conn.InsertID(
      "INSERT INTO api_tokens(user_id,name,token_hash,prefix,created_at) VALUES(?,?,?,?,?) "
      "RETURNING id",
      user_id, name, hash, prefix, FormatDBTime(created));
  if (!id) return Fail(id.error());
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  out.Record.ID = *id;
  out.Record.UserID = user_id;
  out.Record.Name = std::string(name);
  out.Record.Prefix = prefix;
  // The returned CreatedAt is cut to whole seconds; the unrounded `created` is what was formatted
  // into the row.
  out.Record.CreatedAt = std::chrono::floor<std::chrono::seconds>(created);
  return out;
}

Result<Store::TokenOwner> Store::LookupToken(std::string_view token) {
  std::string hash = hashToken(token);
  auto held = hold();
  if (!held) return Fail(held.error());
  auto stmt = (**held).Query(
      "SELECT t.id,t.user_id,t.name,t.prefix,t.created_at,t.revoked_at," QV_USER_COLUMNS_U
      " FROM api_tokens t JOIN users u ON u.id = t.user_id WHERE t.token_hash=?",
      hash);
  // A failed query and a missing row both give "invalid token", so the caller sees one error for
  // both.
  if (!stmt) return Fail(std::string(kErrInvalidToken));
  auto row = stmt->Step();
  if (!row || !*row) return Fail(std::string(kErrInvalidToken));
  // A revoked token is refused before anything is scanned; column 5 is t.revoked_at in the select
  // list.
  if (hasTime(*stmt, 5)) return Fail(std::string(kErrTokenRevoked));
  TokenOwner owner;
  owner.token = scanToken(*stmt);
  // The user columns start at 6, right after the six token columns.
  owner.user = detail::scanUser(*stmt, 6);
  return owner;
}

Result<std::vector<APIToken>> Store::ListTokens(std::int64_t user_id) {
  auto held = hold();
  if (!held) return Fail(held.error());
  auto stmt = (**held).Query(
      "SELECT id,user_id,name,prefix,created_at,revoked_at FROM api_tokens WHERE user_id=? "
      "ORDER BY id DESC",
      user_id);
  if (!stmt) return Fail(stmt.error());
  std::vector<APIToken> tokens;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    tokens.push_back(scanToken(*stmt));
  }
  return tokens;
}

Status Store::RevokeToken(std::int64_t user_id, std::int64_t token_id) {
  std::string at = FormatDBTime(now());
  auto held = hold();
  if (!held) return Fail(held.error());
  sql::Conn& conn = **held;
  if (auto st = conn.Run(
          "UPDATE api_tokens SET revoked_at=? WHERE id=? AND user_id=? AND revoked_at IS NULL", at,
          token_id, user_id);
      !st) {
    return st;
  }
  // No changed row means the id doesn't exist, belongs to another user, or is already revoked; all
  // three give the same not-found error.
  if (conn.Changes() == 0) return Fail(std::string(kErrTokenNotFound));
  return {};
}

}  // namespace quorvan::store
