#pragma once
// Reading a request's form: URL-encoded bodies whole (within the body bound), multipart bodies
// streamed through MultipartParser, then the query's values after the body's (as browsers'
// forms expect: a posted field wins over a query key of the same name for Get).
// Other content types give the query's values only.

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"

namespace quorvan::http {

boost::asio::awaitable<Result<Form>> ReadForm(Request& request, FormLimits limits);
// With the default limits. (Not a default argument: g++ 12 destroys a temporary that sits in
// the same full-expression as a co_await twice.)
boost::asio::awaitable<Result<Form>> ReadForm(Request& request);

}  // namespace quorvan::http
