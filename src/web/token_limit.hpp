#pragma once
// The refusal of a token beyond the plan's limit, naming the plan and the limit: worded for
// the user in the panel, or for the administrator who gave a gift.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "account/service.hpp"
#include "store/async_store.hpp"

namespace quorvan::web {

boost::asio::awaitable<std::string> tokenLimitText(account::Service& accounts,
                                                   store::AsyncStore& store,
                                                   const store::User& user, bool forAdmin);

}  // namespace quorvan::web
