/*
 * Accepts one TCP connection onto a fresh strand on a connection executor taken from below the
 * acceptor's strand. Transient accept errors are retried after a growing pause instead of being
 * returned. Only an abort, a bad descriptor or a closed acceptor ends the loop, with a kClosed
 * error.
 */
#include "net/accept.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "common/asio_error.hpp"
#include "net/io_threads.hpp"

namespace quorvan::net {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<Result<Accepted>> AcceptOwnStrand(asio::ip::tcp::acceptor& acceptor) {
  // A strand made from the acceptor's strand would run inside it: reach the context below.
  const asio::any_io_executor base = UnderStrand(acceptor.get_executor());
  std::chrono::milliseconds backoff = 5ms;
  for (;;) {
    // A new strand is made for each attempt, so each accepted socket gets its own.
    Strand strand = MakeStrand(PickConnectionExecutor(base));
    auto [ec, socket] = co_await acceptor.async_accept(asio::any_io_executor(strand),
                                                       asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Accepted{std::move(strand), std::move(socket)};
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        !acceptor.is_open()) {
      co_return Fail(FromErrorCode(ec).Wrap("accept").Message(), ErrorKind::kClosed);
    }
    // The wait's result is ignored; afterwards the loop goes back to accepting.
    asio::steady_timer timer(acceptor.get_executor(), backoff);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Pauses run 5, 10, 20, 40, 80, 160, 320 and 640 ms, then stay at the 1 s cap.
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
  }
}

}  // namespace quorvan::net
