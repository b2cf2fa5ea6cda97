/*
 * Adapts libpq to the SQL layer's Conn and Cursor interfaces. Prepare rewrites `?` placeholders
 * with NumberPlaceholders and prepares each distinct SQL text once per session, under a generated
 * name cached in prepared_. It then hands out a PgCursor, which collects bound values as text and
 * runs the prepared statement on its first Step. Each execution leaves its affected-row count on
 * the connection, so Changes reports the latest statement. Exec, Prepare and Begin first call
 * ensureConnected, which resets a broken session only while inTx_ is false; Begin sets that flag,
 * and a successful Commit or any Rollback clears it.
 */
#include "store/postgres.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <optional>
#include <vector>

#include "common/text.hpp"

namespace quorvan::store::sql {

namespace {

// Lets ResultPtr free a PGresult with PQclear, so results are released on every early return as
// well.
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;

// Every transaction that must see no other writer between its reads and its writes (the token
// limit's count and insert, a payment's settlement) takes this one lock, across every process
// on the database, until it ends: the guarantee SQLite's BEGIN IMMEDIATE gives with the file's
// write lock. Other writers never take it, as they never needed SQLite's lock either.
constexpr const char* kWriterLock = "SELECT pg_advisory_xact_lock(7318201477562925056)";

// For example, "23505" gives kDuplicate, "23503" (class 23) gives kConstraint, and a null code or
// any other class gives kOther.
ErrorKind kindOf(const char* sqlstate) {
  const std::string_view state = sqlstate == nullptr ? "" : sqlstate;
  if (state == "23505") return ErrorKind::kDuplicate;
  if (state.starts_with("23")) return ErrorKind::kConstraint;
  return ErrorKind::kOther;
}

// A null pointer, as libpq gives for an absent field or message, becomes an empty string before
// trimming.
std::string trimmed(const char* text) { return Trimmed(text == nullptr ? "" : text); }

// A null result means no server answer was obtained, so only the connection's message exists. The
// primary field leaves out the severity prefix and detail lines of the full result message. If
// both result texts are empty, the connection's message is used instead.
Error fromResult(PGconn* conn, const PGresult* result) {
  if (result == nullptr) return Error("postgres: " + trimmed(PQerrorMessage(conn)));
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = primary != nullptr ? trimmed(primary) : trimmed(PQresultErrorMessage(result));
  if (message.empty()) message = "postgres: " + trimmed(PQerrorMessage(conn));
  return Error(message, kindOf(PQresultErrorField(result, PG_DIAG_SQLSTATE)));
}

// Command and row-returning completions pass; any other status, such as an empty query or a fatal
// error, counts as failure.
bool succeeded(const PGresult* result) {
  if (result == nullptr) return false;
  const auto status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// PQcmdTuples gives the count as text, and that text is empty for commands that report none, such
// as BEGIN. from_chars then leaves n at 0.
int changedRows(const PGresult* result) {
  const std::string_view text = PQcmdTuples(const_cast<PGresult*>(result));
  int n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// The server's notices ("relation … already exists, skipping") are not the program's output.
void ignoreNotice(void*, const char*) {}

class PgCursor final : public Cursor {
 public:
  // Every parameter slot starts as nullopt, so a parameter never bound is sent as SQL NULL.
  PgCursor(PgConn* owner, PGconn* conn, std::string name, int params)
      : owner_(owner), conn_(conn), name_(std::move(name)), params_(static_cast<std::size_t>(params)) {}

  Status BindInt(int index, std::int64_t value) override {
    return bind(index, std::to_string(value));
  }
  Status BindText(int index, std::string_view value) override {
    return bind(index, std::string(value));
  }
  Status BindNull(int index) override { return bind(index, std::nullopt); }

  // Only the first call executes; later calls just advance row_. After a failed execution result_
  // is cleared, so a later Step executes again with the same bindings. A command that returns no
  // rows yields false on its first Step.
  Result<bool> Step() override {
    if (!result_) {
      std::vector<const char*> values;
      values.reserve(params_.size());
      for (const auto& p : params_) values.push_back(p ? p->c_str() : nullptr);
      // Null lengths and formats with result format 0 send and receive every value as
      // null-terminated text; a null entry in values is sent as NULL.
      result_.reset(PQexecPrepared(conn_, name_.c_str(), static_cast<int>(values.size()),
                                   values.data(), nullptr, nullptr, 0));
      if (!succeeded(result_.get())) {
        Error err = fromResult(conn_, result_.get());
        result_.reset();
        return Fail(std::move(err));
      }
      // Recorded before any row is read, so Changes() reflects this statement right after its
      // first Step.
      owner_->SetChanges(changedRows(result_.get()));
      // Starts at -1 so the increment below lands on row 0.
      row_ = -1;
    }
    ++row_;
    return row_ < PQntuples(result_.get());
  }

  // NULL, no current row and unparsable text all read as 0. from_chars stops at the first
  // non-digit, so "12abc" yields 12.
  std::int64_t Int(int column) const override {
    if (IsNull(column)) return 0;
    const char* text = PQgetvalue(result_.get(), row_, column);
    std::int64_t n = 0;
    std::from_chars(text, text + PQgetlength(result_.get(), row_, column), n);
    return n;
  }
  std::string Text(int column) const override {
    if (IsNull(column)) return {};
    return std::string(PQgetvalue(result_.get(), row_, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row_, column)));
  }
  // Doubles as the row guard for Int and Text. Before the first Step, after the last row, or after
  // a failed execution, every column reads as NULL.
  bool IsNull(int column) const override {
    return !result_ || row_ < 0 || row_ >= PQntuples(result_.get()) ||
           PQgetisnull(result_.get(), row_, column) != 0;
  }

 private:
  // Indexes are 1-based like the `$n` numbering: with 3 parameters, index 3 fills params_[2] and
  // indexes 0 or 4 fail. Binding an index again overwrites its value.
  Status bind(int index, std::optional<std::string> value) {
    if (index < 1 || static_cast<std::size_t>(index) > params_.size()) {
      return Fail("bind: parameter " + std::to_string(index) + " out of range");
    }
    params_[static_cast<std::size_t>(index) - 1] = std::move(value);
    return {};
  }

  // The cursor calls back into owner_ and uses conn_ without owning either, so it depends on the
  // connection outliving it.
  PgConn* owner_;
  PGconn* conn_;
  std::string name_;
  std::vector<std::optional<std::string>> params_;
  ResultPtr result_;
  int row_ = -1;
};

}  // namespace

// For example, "SELECT '?', ?, ?" becomes "SELECT '?', $1, $2" with count 2. A doubled quote
// inside a literal closes and reopens it, which leaves the state unchanged.
std::string NumberPlaceholders(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  char quote = 0;  // inside '…' or "…"
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$' + std::to_string(++n);
    } else {
      out += c;
    }
  }
  if (count != nullptr) *count = n;
  return out;
}

Result<std::unique_ptr<PgConn>> PgConn::Open(const std::string& conninfo) {
  PGconn* raw = PQconnectdb(conninfo.c_str());
  // PQconnectdb returns null only when libpq cannot allocate the connection object.
  if (raw == nullptr) return Fail("postgres: out of memory");
  if (PQstatus(raw) != CONNECTION_OK) {
    // libpq's text names the server and the cause; the connection string is not in it.
    Error err("postgres: " + trimmed(PQerrorMessage(raw)));
    // A connection object that failed to connect must still be freed.
    PQfinish(raw);
    return Fail(std::move(err));
  }
  PQsetNoticeProcessor(raw, ignoreNotice, nullptr);
  // Wrapped before the encoding call, so the destructor finishes the connection if that call
  // fails.
  std::unique_ptr<PgConn> conn(new PgConn(raw));
  // Stored text is UTF-8 whatever the server's locale says.
  if (PQsetClientEncoding(raw, "UTF8") != 0) {
    return Fail("postgres: cannot use UTF8: " + trimmed(PQerrorMessage(raw)));
  }
  return conn;
}

PgConn::~PgConn() {
  if (conn_ != nullptr) PQfinish(conn_);
}

// The cached names belong to the closed session. A null conn_ makes the destructor skip PQfinish
// and makes later calls fail with ClosedError, so calling Close twice is harmless.
Status PgConn::Close() {
  prepared_.clear();
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  return {};
}

// Inside a transaction nothing is checked or reset: a lost session makes the statement fail,
// instead of continuing in a fresh session that never ran BEGIN. PQreset keeps the same PGconn
// pointer, and the set-up from Open is repeated for the new session.
Status PgConn::ensureConnected() {
  if (conn_ == nullptr) return Fail(ClosedError());
  if (inTx_ || PQstatus(conn_) == CONNECTION_OK) return {};
  // The new session knows none of the cached names, so Prepare would otherwise hand out statements
  // the server lacks.
  prepared_.clear();
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) {
    return Fail("postgres: reconnect: " + trimmed(PQerrorMessage(conn_)));
  }
  PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
  if (PQsetClientEncoding(conn_, "UTF8") != 0) {
    return Fail("postgres: cannot use UTF8: " + trimmed(PQerrorMessage(conn_)));
  }
  return {};
}

Status PgConn::execText(const char* sql) {
  ResultPtr result(PQexec(conn_, sql));
  if (!succeeded(result.get())) return Fail(fromResult(conn_, result.get()));
  changes_ = changedRows(result.get());
  return {};
}

Status PgConn::Exec(const char* sql) {
  if (auto st = ensureConnected(); !st) return st;
  return execText(sql);
}

// The cache is keyed by the caller's SQL text, and std::less<> lets find take a string_view
// directly. Names count up from the cache size, giving "qv1", then "qv2". They restart at qv1 only
// when the cache and the session are discarded together.
Result<Stmt> PgConn::Prepare(std::string_view sql) {
  if (auto st = ensureConnected(); !st) return Fail(st.error());
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    Prepared p;
    p.name = "qv" + std::to_string(prepared_.size() + 1);
    const std::string text = NumberPlaceholders(sql, &p.params);
    ResultPtr result(PQprepare(conn_, p.name.c_str(), text.c_str(), 0, nullptr));
    // Nothing is cached on failure, so a later Prepare of the same text tries again.
    if (!succeeded(result.get())) return Fail(fromResult(conn_, result.get()));
    it = prepared_.emplace(std::string(sql), std::move(p)).first;
  }
  // Each call gets a fresh cursor with its own bindings, all sharing the one server-side
  // statement.
  auto cursor = std::make_unique<PgCursor>(this, conn_, it->second.name, it->second.params);
  Cursor* raw = cursor.get();
  return Stmt(raw, std::move(cursor));
}

Status PgConn::Begin(bool immediate) {
  if (auto st = ensureConnected(); !st) return st;
  if (auto st = execText("BEGIN"); !st) return st;
  // Set before the lock is taken, so a failing lock goes through Rollback like any other statement
  // inside the transaction.
  inTx_ = true;
  if (immediate) {
    if (auto st = execText(kWriterLock); !st) {
      // Ends the transaction that BEGIN opened, leaving the session idle rather than inside an
      // aborted transaction.
      Rollback();
      return st;
    }
  }
  return {};
}

// No ensureConnected here, since reconnecting would lose the transaction. On failure inTx_ stays
// true, so ensureConnected will not reset the session until Rollback runs.
Status PgConn::Commit() {
  if (conn_ == nullptr) return Fail(ClosedError());
  ResultPtr result(PQexec(conn_, "COMMIT"));
  if (!succeeded(result.get())) return Fail(fromResult(conn_, result.get()));
  inTx_ = false;
  // PostgreSQL ends a transaction in which a statement failed with a rollback, reported as the
  // COMMIT's success.
  if (std::string_view(PQcmdStatus(result.get())) == "ROLLBACK") {
    // inTx_ is already false at this point, because the transaction did end.
    return Fail("postgres: the transaction was rolled back");
  }
  return {};
}

// Errors are ignored, and inTx_ is cleared even when the ROLLBACK fails, so a lost session can be
// reset on the next call.
void PgConn::Rollback() {
  if (conn_ != nullptr) (void)execText("ROLLBACK");
  inTx_ = false;
}

}  // namespace quorvan::store::sql
