/*
 * Issues and checks six-digit sign-in codes that are stored only as peppered hashes. CreateOTP
 * normalizes the phone, maps the purpose and draws a code. In one transaction it replaces that
 * phone's earlier codes with the new row and hands the plain code back to its caller. VerifyOTP
 * hashes the typed code with the same pepper, phone and purpose and reads the newest row for the
 * pair. It then either deletes that row (too many tries, expired, or matched) or counts a wrong
 * try, so both calls must pass the same pepper for any code to match.
 */
#include "store/otp.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <optional>

#include "phone/phone.hpp"
#include "common/text.hpp"
#include "store/crypto.hpp"
#include "store/internal.hpp"
#include "store/store.hpp"

namespace quorvan::store {

namespace {

constexpr std::string_view kErrBadRequest = "درخواست نامعتبر";
constexpr std::string_view kErrCodeInvalid = "کد تأیید نامعتبر است";
constexpr std::string_view kErrCodeNotFound = "کد تأیید یافت نشد؛ دوباره درخواست کنید";
constexpr std::string_view kErrTooManyTries = "تعداد تلاش بیش از حد؛ دوباره کد بخواهید";
constexpr std::string_view kErrCodeExpired = "کد تأیید منقضی شده است";
constexpr std::string_view kErrCodeWrong = "کد تأیید نادرست است";
constexpr int kMaxAttempts = 5;

// Every purpose the callers use means the one stored purpose.
std::optional<std::string_view> mapPurpose(std::string_view purpose) {
  std::string_view p = TrimSpace(purpose);
  // Example: " login " trims to "login" and maps to kOTPPurpose. "reset" gives nullopt, which
  // CreateOTP reports as a bad request and VerifyOTP as an invalid code.
  if (p.empty() || p == "auth" || p == "login" || p == "register") return kOTPPurpose;
  return std::nullopt;
}

}  // namespace

Result<std::string> generateOTPCode() {
  // Rejection sampling keeps the six digits uniform.
  constexpr std::uint32_t kRange = 1000000;
  // kLimit is 4294 × 1000000 = 4294000000, the largest multiple of the range that fits in 32 bits.
  // Drawing only below it gives each value 0..999999 exactly 4294 sources, and the 967295 values
  // from kLimit up are redrawn.
  constexpr std::uint32_t kLimit = (0xFFFFFFFFu / kRange) * kRange;
  for (;;) {
    std::uint32_t value;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
      return Fail("random: cannot draw a code");
    }
    if (value >= kLimit) continue;
    // Eight bytes hold the six zero-padded digits and the terminator; for example, 42 prints as
    // "000042".
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(value % kRange));
    return std::string(buf);
  }
}

std::string hashOTP(std::string_view pepper, std::string_view phone, std::string_view purpose,
                    std::string_view code) {
  std::string text;
  // The extra three bytes are the "|" separators, which keep the four fields apart in the digest
  // input.
  text.reserve(pepper.size() + phone.size() + purpose.size() + code.size() + 3);
  text.append(pepper).append("|").append(phone).append("|").append(purpose).append("|").append(
      code);
  return Sha256Hex(text);
}

Result<std::string> Store::CreateOTP(std::string_view phone_number, std::string_view purpose,
                                     std::string_view pepper,
                                     std::chrono::system_clock::duration lifetime) {
  auto normalized = phone::Normalize(phone_number);
  if (!normalized) return Fail(normalized.error());
  auto mapped = mapPurpose(purpose);
  if (!mapped) return Fail(std::string(kErrBadRequest), ErrorKind::kInvalidArgument);
  auto code = generateOTPCode();
  if (!code) return code;
  // A zero or negative lifetime falls back to ten minutes.
  if (lifetime <= lifetime.zero()) lifetime = std::chrono::minutes(10);
  Time current = now();
  std::string hash = hashOTP(pepper, *normalized, *mapped, *code);

  auto held = hold();
  if (!held) return Fail(held.error());
  sql::Conn& conn = **held;
  auto tx = sql::Tx::Begin(conn);
  if (!tx) return Fail(tx.error());
  // Issuing voids every earlier code of this phone.
  if (auto st = conn.Run("DELETE FROM otps WHERE phone=? AND purpose=?", *normalized, *mapped);
      !st) {
    return Fail(st.error());
  }
  if (auto st = conn.Run(
          "INSERT INTO otps(phone, code_hash, purpose, expires_at, attempts, created_at) "
          "VALUES(?,?,?,?,0,?)",
          *normalized, hash, *mapped, FormatDBTime(current + lifetime), FormatDBTime(current));
      !st) {
    return Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return code;
}

Status Store::VerifyOTP(std::string_view phone_number, std::string_view purpose,
                        std::string_view pepper, std::string_view code) {
  auto normalized = phone::Normalize(phone_number);
  // A phone that does not normalize is answered as an invalid code, not as a phone error.
  if (!normalized) return Fail(std::string(kErrCodeInvalid), ErrorKind::kInvalidArgument);
  auto mapped = mapPurpose(purpose);
  // The code field takes what the keyboard gives: Persian and Arabic-Indic digits are the
  // same code as ASCII ones, not a wrong try.
  const std::string typed = phone::foldDigits(TrimSpace(code));
  if (!mapped || typed.empty()) {
    return Fail(std::string(kErrCodeInvalid), ErrorKind::kInvalidArgument);
  }
  std::string typed_hash = hashOTP(pepper, *normalized, *mapped, typed);

  auto held = hold();
  if (!held) return Fail(held.error());
  sql::Conn& conn = **held;
  std::int64_t id;
  std::string stored_hash, expires_text;
  std::int64_t attempts;
  {
    // Only the newest row by id for this phone and purpose is checked.
    auto stmt = conn.Query(
        "SELECT id, code_hash, expires_at, attempts FROM otps WHERE phone=? AND purpose=? "
        "ORDER BY id DESC LIMIT 1",
        *normalized, *mapped);
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(std::string(kErrCodeNotFound));
    id = stmt->Int(0);
    stored_hash = stmt->Text(1);
    expires_text = stmt->Text(2);
    attempts = stmt->Int(3);
  }
  // These deletions ignore their own errors; the result already decided below is returned either
  // way.
  auto drop = [&] { (void)conn.Run("DELETE FROM otps WHERE id=?", id); };
  // Trace: five wrong tries raise attempts from 0 to 5, so the sixth call is refused here and the
  // row deleted, even if the code is now right.
  if (attempts >= kMaxAttempts) {
    drop();
    return Fail(std::string(kErrTooManyTries));
  }
  auto expires = ParseRFC3339(expires_text);
  // An expires_at text that does not parse is treated like a time already past.
  if (!expires || now() > *expires) {
    drop();
    return Fail(std::string(kErrCodeExpired));
  }
  // Hex digests are compared, not codes, so the check needs only the stored hash.
  if (ConstantTimeEqual(typed_hash, stored_hash)) {
    drop();  // a code works once
    return {};
  }
  (void)conn.Run("UPDATE otps SET attempts=attempts+1 WHERE id=?", id);
  return Fail(std::string(kErrCodeWrong));
}

}  // namespace quorvan::store
