#include "store/crypto.hpp"
#include "store/internal.hpp"
#include "store/session.hpp"
#include "store/store.hpp"

namespace quorvan::store {

namespace {

constexpr std::string_view kErrSessionInvalid = "نشست نامعتبر";
constexpr std::string_view kErrSessionExpired = "نشست منقضی";

}  // namespace

Result<Session> Store::CreateSession(std::int64_t user_id,
                                     std::chrono::system_clock::duration lifetime) {
  auto id = RandomHex(32);
  if (!id) return Fail(id.error());
  Session session{*id, user_id, now() + lifetime};
  auto held = hold();
  if (!held) return Fail(held.error());
  if (auto st = (**held).Run("INSERT INTO sessions(id,user_id,expires_at) VALUES(?,?,?)",
                             session.ID, user_id, FormatDBTime(session.ExpiresAt));
      !st) {
    return Fail(st.error());
  }
  return session;
}

Result<User> Store::GetSessionUser(std::string_view session_id) {
  auto held = hold();
  if (!held) return Fail(held.error());
  sql::Conn& conn = **held;
  User user;
  Time expires;
  {
    auto stmt = conn.Query("SELECT " QV_USER_COLUMNS_U
                           ",s.expires_at FROM sessions s JOIN users u ON u.id = s.user_id "
                           "WHERE s.id=?",
                           session_id);
    if (!stmt) return Fail(std::string(kErrSessionInvalid));
    auto row = stmt->Step();
    if (!row || !*row) return Fail(std::string(kErrSessionInvalid));
    user = detail::scanUser(*stmt);
    expires = ParseDBTimeOrZero(stmt->Text(12));
  }
  if (now() > expires) {
    (void)conn.Run("DELETE FROM sessions WHERE id=?", session_id);
    return Fail(std::string(kErrSessionExpired));
  }
  return user;
}

Status Store::DeleteSession(std::string_view session_id) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return (**held).Run("DELETE FROM sessions WHERE id=?", session_id);
}

}  // namespace quorvan::store
