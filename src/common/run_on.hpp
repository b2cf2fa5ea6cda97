#pragma once
// co_await RunOn(strand, work()): runs a coroutine on another executor (a connection's strand)
// and awaits its result, passing the awaiting coroutine's cancellation on to it.
//
// Why not `co_await co_spawn(strand, work(), use_awaitable)`: Asio 1.81 forwards a
// cancellation across executors by posting the emission with a pointer into the awaiting
// side's cancellation slot. When `work` finishes on its strand while that post is queued, the
// awaiting side may complete and free the slot first (the `||` and `&&` operators free their
// slots as soon as both sides are done), and the queued emission then reads freed memory.
// Here the signal the emission uses is shared by every queued emission, so it lives until the
// last one has run; the emission runs on `executor`, where `work` runs, never beside it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace quorvan {

template <typename Executor, typename T>
boost::asio::awaitable<T> RunOn(Executor executor, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.slot().is_connected()) {
    state.slot().assign([signal, executor](asio::cancellation_type type) {
      asio::dispatch(executor, [signal, type] { signal->emit(type); });
    });
  }
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  auto running = asio::co_spawn(executor, std::move(work), token);
  co_return co_await std::move(running);
}

}  // namespace quorvan
