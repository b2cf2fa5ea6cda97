/*
 * Keeps payment rows for plan purchases and settles them against the users table. CreatePayment
 * inserts a pending row with an empty authority. SetPaymentAuthority records the gateway's code,
 * and GetPaymentByAuthority finds the row by that code. SettlePayment decides in one transaction
 * whether the plan is applied or the money is recorded as paid_unapplied. Every read goes through
 * QV_PAYMENT_COLUMNS and scanPayment, whose column positions must stay in step.
 */
#include "store/internal.hpp"
#include "store/payment.hpp"
#include "store/plan.hpp"
#include "store/store.hpp"

namespace quorvan::store {

namespace {

#define QV_PAYMENT_COLUMNS "id,user_id,plan,amount,authority,ref_id,status,created_at,paid_at"

Payment scanPayment(const sql::Stmt& s) {
  Payment p;
  p.ID = s.Int(0);
  p.UserID = s.Int(1);
  p.Plan = s.Text(2);
  p.Amount = s.Int(3);
  p.Authority = s.Text(4);
  p.RefID = s.Text(5);
  p.Status = s.Text(6);
  p.CreatedAt = ParseDBTimeOrZero(s.Text(7));
  // A NULL or empty paid_at leaves PaidAt unset. Any time text that does not parse becomes the
  // zero Time rather than an error.
  if (!s.IsNull(8) && !s.Text(8).empty()) p.PaidAt = ParseDBTimeOrZero(s.Text(8));
  return p;
}

Result<std::vector<Payment>> scanPayments(Result<sql::Stmt> stmt) {
  if (!stmt) return Fail(stmt.error());
  std::vector<Payment> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(scanPayment(*stmt));
  }
  return out;
}

}  // namespace

Result<Payment> Store::CreatePayment(std::int64_t user_id, std::string_view plan,
                                     std::int64_t amount) {
  // Truncated to whole seconds, and this same value is the CreatedAt the returned Payment carries.
  Time created = std::chrono::floor<std::chrono::seconds>(now());
  auto held = hold();
  if (!held) return Fail(held.error());
  auto id = (**held).InsertID(
      "INSERT INTO payments(user_id,plan,amount,status,created_at) VALUES(?,?,?,?,?) RETURNING id",
      user_id, plan, amount, kPaymentPending, FormatDBTime(created));
  if (!id) return Fail(id.error());
  Payment p;
  p.ID = *id;
  p.UserID = user_id;
  p.Plan = std::string(plan);
  p.Amount = amount;
  p.Status = std::string(kPaymentPending);
  p.CreatedAt = created;
  return p;
}

Status Store::SetPaymentAuthority(std::int64_t payment_id, std::string_view authority) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return (**held).Run("UPDATE payments SET authority=? WHERE id=?", authority, payment_id);
}

Result<Payment> Store::GetPaymentByAuthority(std::string_view authority) {
  auto held = hold();
  if (!held) return Fail(held.error());
  auto stmt =
      (**held).Query("SELECT " QV_PAYMENT_COLUMNS " FROM payments WHERE authority=?", authority);
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // No matching row is reported as sql::NoRowError; with several matches, only the first stepped
  // row is returned.
  if (!*row) return Fail(sql::NoRowError());
  return scanPayment(*stmt);
}

Status Store::MarkPaymentPaid(std::int64_t payment_id, std::string_view ref_id) {
  std::string at = FormatDBTime(now());
  auto held = hold();
  if (!held) return Fail(held.error());
  // Sets status, ref_id and paid_at with no status check and no plan change, replacing any earlier
  // paid_at.
  return (**held).Run("UPDATE payments SET status='paid', ref_id=?, paid_at=? WHERE id=?", ref_id,
                      at, payment_id);
}

namespace {

// Confirmed money without its plan. The first payment time is kept on a retry.
Status markUnapplied(sql::Conn& conn, std::int64_t payment_id, std::string_view ref_id,
                     const std::string& at) {
  // Example: a retry on a row already paid_unapplied at T1 updates ref_id and keeps paid_at at T1.
  // A row already "paid" matches nothing and stays as it is.
  return conn.Run(
      "UPDATE payments SET status=?, ref_id=?, paid_at=COALESCE(paid_at, ?) "
      "WHERE id=? AND status<>?",
      kPaymentUnapplied, ref_id, at, payment_id, kPaymentPaid);
}

}  // namespace

Result<Settlement> Store::SettlePayment(std::int64_t payment_id, std::string_view ref_id) {
  const Time current = now();
  const std::string at = FormatDBTime(current);
  auto held = hold();
  if (!held) return Fail(held.error());
  sql::Conn& conn = **held;
  // Begun with immediate set, so the status check below and the writes that depend on it sit in
  // one transaction that starts as a writer.
  auto tx = sql::Tx::Begin(conn, /*immediate=*/true);
  if (!tx) return Fail(tx.error());
  Payment payment;
  {
    auto stmt = conn.Query("SELECT " QV_PAYMENT_COLUMNS " FROM payments WHERE id=?", payment_id);
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(sql::NoRowError());
    payment = scanPayment(*stmt);
  }
  // A second settlement of a paid row returns without writing or committing anything.
  if (payment.Status == kPaymentPaid) return Settlement::kAlreadyPaid;

  auto buyer = detail::getUser(conn, payment.UserID);
  if (!buyer) return Fail(buyer.error());
  // The buyer's plan is normalized first, so a stored "Blocked" counts as blocked too.
  if (normalizePlanSlug(buyer->Plan) == kPlanBlocked) {
    // Paying never lifts a block: the money is recorded for the administrator instead.
    if (auto st = markUnapplied(conn, payment.ID, ref_id, at); !st) return Fail(st.error());
    if (auto st = tx->Commit(); !st) return Fail(st.error());
    return Settlement::kBlocked;
  }
  int days = 0;
  // A slug with no plans row still gets applied, with days = 0. Only lookup errors other than
  // kNoRow fail the settlement.
  if (auto plan = detail::getPlanBySlug(conn, payment.Plan)) {
    days = static_cast<int>(plan->DurationDays);
  } else if (!plan.error().Is(ErrorKind::kNoRow)) {
    return Fail(plan.error());
  }
  if (auto st = detail::assignUserPlan(conn, payment.UserID, payment.Plan, days, current); !st) {
    return Fail(st.error());
  }
  // COALESCE keeps an earlier paid_at: a payment blocked at T1 and settled at T2 ends as "paid"
  // with paid_at still T1.
  if (auto st = conn.Run(
          "UPDATE payments SET status=?, ref_id=?, paid_at=COALESCE(paid_at, ?) WHERE id=?",
          kPaymentPaid, ref_id, at, payment.ID);
      !st) {
    return Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return Settlement::kApplied;
}

Status Store::MarkPaymentUnapplied(std::int64_t payment_id, std::string_view ref_id) {
  const std::string at = FormatDBTime(now());
  auto held = hold();
  if (!held) return Fail(held.error());
  return markUnapplied(**held, payment_id, ref_id, at);
}

Result<std::vector<Payment>> Store::ListPayments(std::int64_t limit) {
  // A zero or negative limit means the newest 50.
  if (limit <= 0) limit = 50;
  auto held = hold();
  if (!held) return Fail(held.error());
  return scanPayments((**held).Query(
      "SELECT " QV_PAYMENT_COLUMNS " FROM payments ORDER BY id DESC LIMIT ?", limit));
}

Result<std::vector<Payment>> Store::ListUserPayments(std::int64_t user_id) {
  auto held = hold();
  if (!held) return Fail(held.error());
  // A user's list is capped at the newest 20, newest first.
  return scanPayments((**held).Query("SELECT " QV_PAYMENT_COLUMNS
                                     " FROM payments WHERE user_id=? ORDER BY id DESC LIMIT 20",
                                     user_id));
}

}  // namespace quorvan::store
