// API tokens under a per-user limit, and login sessions with expiry.

#include <barrier>

#include "fixture.hpp"
#include "store/crypto.hpp"

namespace quorvan::store::testing {
namespace {

using std::chrono::days;
using std::chrono::hours;

// Fixture that, after StoreTest's own setup, registers two phone users so every test has a token
// owner and a second user; their ids are kept in alice_ and bob_.
class TokensTest : public StoreTest {
 protected:
  // Runs the base setup first; when Stopped() is true it returns before any user is created. The
  // two phone numbers differ, so neither creation runs into the duplicate-phone refusal.
  void SetUp() override {
    StoreTest::SetUp();
    if (Stopped()) return;
    auto a = store_->CreateUserPhone("09120000001", "A", "A", "user", "free");
    auto b = store_->CreateUserPhone("09120000002", "B", "B", "user", "free");
    ASSERT_TRUE(a && b);
    alice_ = a->ID;
    bob_ = b->ID;
  }
  // On failure this records a non-fatal error carrying the store's message and returns a default
  // NewToken, so the test keeps running and later checks on the empty value fail instead. A limit
  // of 0 means no per-user cap, as LimitCountsOnlyActiveTokens shows.
  Store::NewToken make(std::int64_t user, const char* name = "laptop", std::int64_t limit = 0) {
    auto t = store_->CreateAPIToken(user, name, limit);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t.value_or(Store::NewToken{});
  }
  std::int64_t alice_ = 0, bob_ = 0;
};

TEST_P(TokensTest, FormatAndWhatIsStored) {
  auto t = make(alice_, " my laptop ");
  // 51 characters is the three-character qv_ prefix followed by 48 lowercase hex digits, which the
  // next two checks confirm.
  ASSERT_EQ(t.Token.size(), 51u);
  EXPECT_TRUE(t.Token.starts_with("qv_"));
  EXPECT_EQ(t.Token.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  // The record's display prefix is the first ten characters: qv_ plus seven hex digits.
  EXPECT_EQ(t.Record.Prefix, t.Token.substr(0, 10));
  EXPECT_EQ(t.Record.Name, " my laptop ");  // exactly as passed
  EXPECT_EQ(t.Record.UserID, alice_);
  EXPECT_FALSE(t.Record.RevokedAt.has_value());

  // Nothing in the file spells the token; its hash does not lead back to it.
  auto conn = Inspect();
  // Reads the persisted row through a separate connection, so the check sees what was written
  // rather than what the store hands back.
  auto rows = conn->Query("SELECT name, token_hash, prefix FROM api_tokens");
  ASSERT_TRUE(rows && *rows->Step());
  // The stored column is the SHA-256 hex digest of the whole token, so a lookup must hash the
  // presented token before comparing it.
  EXPECT_EQ(rows->Text(1), Sha256Hex(t.Token));
  EXPECT_EQ(rows->Text(2), t.Token.substr(0, 10));
  // No hash column starts with the token's qv_ prefix, so no plaintext token was written there.
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM api_tokens WHERE token_hash LIKE 'qv_%'"), 0);
}

TEST_P(TokensTest, LookupFindsTheOwner) {
  auto t = make(alice_);
  auto found = store_->LookupToken(t.Token);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->user.ID, alice_);
  EXPECT_EQ(found->user.Phone, "09120000001");
  EXPECT_EQ(found->token.ID, t.Record.ID);
  EXPECT_EQ(found->token.Name, "laptop");

  struct Case {
    std::string token;
    const char* message;
  };
  // Padding on either side, a well-formed token that was never issued and the empty string all
  // give the same message; lookup does not trim its input.
  const Case cases[] = {
      {t.Token + " ", "invalid token"},
      {" " + t.Token, "invalid token"},
      {"qv_" + std::string(48, '0'), "invalid token"},
      {"", "invalid token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    QV_EXPECT_ERR(store_->LookupToken(c.token), c.message);
  }
  // After revocation the token is still found but is reported as revoked, not invalid.
  QV_ASSERT_OK(store_->RevokeToken(alice_, t.Record.ID));
  QV_EXPECT_ERR(store_->LookupToken(t.Token), "token revoked");
}

TEST_P(TokensTest, LimitCountsOnlyActiveTokens) {
  auto first = make(alice_, "one", 1);
  auto refused = store_->CreateAPIToken(alice_, "two", 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kTokenLimit));
  EXPECT_EQ(refused.error().Message(), "token limit reached");
  // Another user's tokens do not count.
  make(bob_, "bob", 1);
  // Revoking alice's only active token frees the single slot, so the next create with limit 1
  // succeeds.
  QV_ASSERT_OK(store_->RevokeToken(alice_, first.Record.ID));
  make(alice_, "two", 1);
  // Without a limit, any number.
  for (int i = 0; i < 5; ++i) make(alice_, "n", 0);
  auto list = store_->ListTokens(alice_);
  ASSERT_TRUE(list.has_value());
  // The count is 7: the revoked first token, "two", and the five unlimited ones. Revoked tokens
  // stay in the list.
  ASSERT_EQ(list->size(), 7u);
  // Newest first, the revoked one listed with its time.
  EXPECT_GT((*list)[0].ID, (*list)[1].ID);
  EXPECT_EQ(list->back().ID, first.Record.ID);
  // RevokedAt is kept at whole seconds, so it equals the fake clock's time floored to seconds; the
  // clock has not moved since the revoke.
  EXPECT_EQ(list->back().RevokedAt, std::chrono::floor<std::chrono::seconds>(clock_.Now()));
}

TEST_P(TokensTest, RevokeOnlyOwnActiveTokens) {
  auto t = make(alice_);
  // The lookup covers only the caller's own active tokens. Another user's token, a second revoke
  // and an unknown id all give the same message.
  QV_EXPECT_ERR(store_->RevokeToken(bob_, t.Record.ID), "توکن پیدا نشد");
  QV_ASSERT_OK(store_->RevokeToken(alice_, t.Record.ID));
  QV_EXPECT_ERR(store_->RevokeToken(alice_, t.Record.ID), "توکن پیدا نشد");
  QV_EXPECT_ERR(store_->RevokeToken(alice_, 9999), "توکن پیدا نشد");
}

// Two writers creating tokens for one user with limit 1 at the same moment: exactly one wins.
// Once through one store (the mutex), once through two connections on the same file (the
// immediate transaction alone).
TEST_P(TokensTest, SimultaneousCreationsRespectTheLimit) {
  // With false, both threads go through store_. With true, the second thread gets its own Store
  // opened on the same database.
  for (bool separateConnections : {false, true}) {
    SCOPED_TRACE(separateConnections ? "two connections" : "one store");
    auto conn = Inspect();
    QV_ASSERT_OK(conn->Run("DELETE FROM api_tokens"));
    std::unique_ptr<Store> second;
    if (separateConnections) {
      auto opened = OpenAnother();
      ASSERT_TRUE(opened.has_value());
      second = std::move(*opened);
    }
    // In one-store mode both slots point at store_.
    Store* stores[2] = {store_.get(), separateConnections ? second.get() : store_.get()};
    // Twenty rounds make an overlapping start likely. Each round empties the table first, so the
    // limit of 1 always starts unused.
    for (int round = 0; round < 20; ++round) {
      QV_ASSERT_OK(conn->Run("DELETE FROM api_tokens"));
      // The two-party barrier releases both workers together, so their CreateAPIToken calls
      // overlap as closely as possible.
      std::barrier start(2);
      std::atomic<int> ok{0}, limited{0};
      auto worker = [&](Store* s) {
        start.arrive_and_wait();
        auto r = s->CreateAPIToken(alice_, "race", 1);
        // An error other than kTokenLimit counts as neither outcome, which makes the assertions
        // below fail.
        if (r)
          ++ok;
        else if (r.error().Is(ErrorKind::kTokenLimit))
          ++limited;
      };
      std::thread a(worker, stores[0]), b(worker, stores[1]);
      a.join();
      b.join();
      ASSERT_EQ(ok.load(), 1);
      ASSERT_EQ(limited.load(), 1);
      ASSERT_EQ(Count(*conn, "SELECT COUNT(*) FROM api_tokens"), 1);
    }
  }
}

TEST_P(TokensTest, SessionsExpire) {
  auto s = store_->CreateSession(alice_, days(14));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // A session id is 64 lowercase hex characters.
  EXPECT_EQ(s->ID.size(), 64u);
  EXPECT_EQ(s->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s->UserID, alice_);

  // Thirteen days into a fourteen-day session, the id still resolves to its user.
  clock_.Advance(days(13));
  auto user = store_->GetSessionUser(s->ID);
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->ID, alice_);

  clock_.Advance(days(1));  // exactly at the expiry: still valid
  ASSERT_TRUE(store_->GetSessionUser(s->ID).has_value());

  // One second past the end, the first read reports expiry. The second read gets the message an
  // unknown id gets, so the session is no longer found after that first expired read.
  clock_.Advance(std::chrono::seconds(1));
  QV_EXPECT_ERR(store_->GetSessionUser(s->ID), "نشست منقضی");
  QV_EXPECT_ERR(store_->GetSessionUser(s->ID), "نشست نامعتبر");
}

TEST_P(TokensTest, SessionIdsAreKeptOnlyAsDigests) {
  auto s = store_->CreateSession(alice_, days(14));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto conn = Inspect();
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM sessions"), 1);
  // The stored id_hash is the SHA-256 hex digest of the session id, the same scheme used for
  // tokens.
  const std::string byDigest = "SELECT COUNT(*) FROM sessions WHERE id_hash='" + Sha256Hex(s->ID) + "'";
  EXPECT_EQ(Count(*conn, byDigest.c_str()), 1);
  // Nothing in the file reads back as the id: what the table holds does not sign anybody in.
  auto row = conn->Query("SELECT id_hash FROM sessions");
  ASSERT_TRUE(row && *row->Step());
  const std::string stored = row->Text(0);
  EXPECT_NE(stored, s->ID);
  // Presenting the stored digest as if it were the id fails; the digest is not accepted as a
  // session id.
  QV_EXPECT_ERR(store_->GetSessionUser(stored), "نشست نامعتبر");
}

TEST_P(TokensTest, PlainCookieSessionsAreTellable) {
  // Passing true as the third argument makes a plain session; the default makes a prefixed one.
  auto plain = store_->CreateSession(alice_, days(14), true);
  auto prefixed = store_->CreateSession(alice_, days(14));
  ASSERT_TRUE(plain.has_value() && prefixed.has_value());
  struct Case {
    std::string name, id;
    bool plainOnly;
    bool ok;
  };
  // Asking with plainOnly accepts only plain sessions; asking without it accepts both kinds.
  const Case cases[] = {
      {"plain, asked plain", plain->ID, true, true},
      {"plain, asked any", plain->ID, false, true},
      {"prefixed, asked any", prefixed->ID, false, true},
      {"prefixed, asked plain", prefixed->ID, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = store_->GetSessionUser(c.id, c.plainOnly);
    EXPECT_EQ(user.has_value(), c.ok);
    if (!c.ok) QV_EXPECT_ERR(user, "نشست نامعتبر");
  }
}

TEST_P(TokensTest, APendingValueIsSpentOnce) {
  const Time until = clock_.Now() + std::chrono::minutes(15);
  // A digest can be spent once while its record is in force. Repeating it is refused with
  // kRefused, while a different digest is unaffected.
  QV_ASSERT_OK(store_->SpendPending("digest-a", until));
  auto again = store_->SpendPending("digest-a", until);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrorKind::kRefused));
  QV_ASSERT_OK(store_->SpendPending("digest-b", until));

  // Once past its expiry a record guards nothing (the value itself is refused as expired) and
  // is dropped by the next spend.
  clock_.Advance(std::chrono::minutes(16));
  // Sixteen minutes later, the records for digest-a and digest-b (which ended at fifteen minutes)
  // are removed during this spend, leaving only digest-c.
  QV_ASSERT_OK(store_->SpendPending("digest-c", clock_.Now() + std::chrono::minutes(15)));
  auto conn = Inspect();
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM used_pending"), 1);
}

TEST_P(TokensTest, SessionDeletion) {
  auto s = store_->CreateSession(alice_, hours(1));
  ASSERT_TRUE(s.has_value());
  QV_ASSERT_OK(store_->DeleteSession(s->ID));
  QV_EXPECT_ERR(store_->GetSessionUser(s->ID), "نشست نامعتبر");
  QV_ASSERT_OK(store_->DeleteSession(s->ID));  // already gone: not an error
  // An empty id is refused with the same message as any unknown one.
  QV_EXPECT_ERR(store_->GetSessionUser(""), "نشست نامعتبر");
}

QV_ON_BOTH_BACKENDS(TokensTest);

}  // namespace
}  // namespace quorvan::store::testing
