#include "mux/pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "mux/frame.hpp"
#include "net/copy.hpp"

namespace quorvan::mux {

namespace asio = boost::asio;

namespace {

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One stream window: a bulk transfer moves a full window per call (the buffer grows to it only
// while reads fill it).
constexpr std::size_t kCopyBuffer = kInitialWindow;

asio::awaitable<void> copyTask(net::ConnPtr dst, net::ConnPtr src, std::shared_ptr<Done> done) {
  co_await net::Copy(std::move(src), std::move(dst), kCopyBuffer, nullptr);
  done->try_send(boost::system::error_code{});
}

}  // namespace

asio::awaitable<void> Pipe(net::ConnPtr a, net::ConnPtr b) {
  // Both copies must end before Pipe does, so the caller's cancellation is not honoured here;
  // closing a connection is what ends a copy.
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(executor, 2);
  asio::co_spawn(net::CopyExecutor(*b, executor), copyTask(a, b, done), asio::detached);
  asio::co_spawn(net::CopyExecutor(*a, executor), copyTask(b, a, done), asio::detached);
  co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  co_await a->Close();
  co_await b->Close();
  co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quorvan::mux
