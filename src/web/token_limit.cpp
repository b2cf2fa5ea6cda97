#include "web/token_limit.hpp"

#include "web/format.hpp"

namespace quorvan::web {

boost::asio::awaitable<std::string> tokenLimitText(account::Service& accounts,
                                                   store::AsyncStore& store,
                                                   const store::User& user, bool forAdmin) {
  const int limit = co_await accounts.TokenLimit(user);
  // (The call is made first and awaited on its own: g++ 12 destroys temporaries that share a
  // full-expression with a co_await twice.)
  auto lookup = store.Do([slug = user.Plan](store::Store& s) { return planDisplayName(&s, slug); });
  const std::string plan = co_await std::move(lookup);
  if (forAdmin) {
    co_return "کاربر پلن " + plan + " فقط " + std::to_string(limit) +
        " توکن فعال می‌تواند داشته باشد. ابتدا یک توکن را لغو کنید یا پلن را تغییر دهید.";
  }
  co_return "در پلن " + plan + " فقط " + std::to_string(limit) +
      " توکن فعال می‌توانید داشته باشید. برای ساخت توکن جدید، یک توکن را لغو کنید.";
}

}  // namespace quorvan::web
