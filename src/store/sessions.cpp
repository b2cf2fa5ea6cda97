/*
 * Keeps browser sessions and single-use markers in the database. CreateSession stores only the
 * SHA-256 of a random id, together with the user and expiry, and returns the plain id to the
 * caller. GetSessionUser and DeleteSession hash the id they are given to find the row.
 * SpendPending records a digest so that a second attempt before its expiry is refused. Each method
 * holds the connection from hold() for the duration of its statements.
 */
#include "store/crypto.hpp"
#include "store/internal.hpp"
#include "store/session.hpp"
#include "store/store.hpp"

namespace quorvan::store {

namespace {

constexpr std::string_view kErrSessionInvalid = "نشست نامعتبر";
constexpr std::string_view kErrSessionExpired = "نشست منقضی";

}  // namespace

// The expiry is computed here from now() plus lifetime and stored as database time text;
// plain_cookie is stored as 1 or 0.
Result<Session> Store::CreateSession(std::int64_t user_id,
                                     std::chrono::system_clock::duration lifetime,
                                     bool plain_cookie) {
  auto id = RandomHex(32);
  if (!id) return Fail(id.error());
  Session session{*id, user_id, now() + lifetime};
  auto held = hold();
  if (!held) return Fail(held.error());
  if (auto st = (**held).Run(
          "INSERT INTO sessions(id_hash,user_id,expires_at,plain_cookie) VALUES(?,?,?,?)",
          Sha256Hex(session.ID), user_id, FormatDBTime(session.ExpiresAt),
          std::int64_t{plain_cookie ? 1 : 0});
      !st) {
    return Fail(st.error());
  }
  return session;
}

// A failed query, an unknown id, and a session without the plain-cookie mark when
// plain_cookie_only is set all return the same invalid-session error. An expired session is
// deleted, and the expired error is returned.
Result<User> Store::GetSessionUser(std::string_view session_id, bool plain_cookie_only) {
  const std::string id_hash = Sha256Hex(session_id);
  auto held = hold();
  if (!held) return Fail(held.error());
  sql::Conn& conn = **held;
  User user;
  Time expires;
  {
    auto stmt = conn.Query("SELECT " QV_USER_COLUMNS_U
                           ",s.expires_at,s.plain_cookie FROM sessions s "
                           "JOIN users u ON u.id = s.user_id WHERE s.id_hash=?",
                           id_hash);
    if (!stmt) return Fail(std::string(kErrSessionInvalid));
    auto row = stmt->Step();
    if (!row || !*row) return Fail(std::string(kErrSessionInvalid));
    user = detail::scanUser(*stmt);
    // Columns 12 and 13 follow the user columns, so QV_USER_COLUMNS_U must supply exactly twelve.
    // An unparsable expiry reads as the zero time, so such a session counts as expired.
    expires = ParseDBTimeOrZero(stmt->Text(12));
    if (plain_cookie_only && stmt->Int(13) == 0) return Fail(std::string(kErrSessionInvalid));
  }
  if (now() > expires) {
    (void)conn.Run("DELETE FROM sessions WHERE id_hash=?", id_hash);
    return Fail(std::string(kErrSessionExpired));
  }
  return user;
}

Status Store::DeleteSession(std::string_view session_id) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return (**held).Run("DELETE FROM sessions WHERE id_hash=?", Sha256Hex(session_id));
}

// The first call with a digest succeeds. The same digest again, while its record is unexpired,
// changes no row and fails with kRefused.
Status Store::SpendPending(std::string_view digest, Time expires) {
  auto held = hold();
  if (!held) return Fail(held.error());
  sql::Conn& conn = **held;
  // Records past their expiry guard nothing any more: the values they name are refused on
  // their expiry alone. RFC 3339 UTC text sorts as time does.
  if (auto st = conn.Run("DELETE FROM used_pending WHERE expires_at < ?", FormatDBTime(now()));
      !st) {
    return st;
  }
  if (auto st = conn.Run("INSERT INTO used_pending(digest,expires_at) VALUES(?,?) "
                         "ON CONFLICT(digest) DO NOTHING",
                         digest, FormatDBTime(expires));
      !st) {
    return st;
  }
  // Relies on Changes() reporting the INSERT just run, which DO NOTHING leaves at 0 for a
  // duplicate.
  if (conn.Changes() == 0) return Fail("already used", ErrorKind::kRefused);
  return {};
}

}  // namespace quorvan::store
