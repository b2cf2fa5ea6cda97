#pragma once
// AsContinuation(token): completes an operation as a continuation of the coroutine that awaits
// it, which is what it is. An operation that finishes at once (data already waiting, room to
// write) then resumes the coroutine on the same thread, after the current handler. Without the
// mark Asio queues that completion for any thread of the pool and wakes an idle one for it: on
// every read and write of a busy connection, a thread wake-up and a hand-over of the
// connection's strand, which cost more than the I/O itself.
//
//   co_await socket.async_read_some(buffer, net::kAwaitHere);
//
// The wrapped handler keeps every association of the inner one (executor, allocator,
// cancellation slot), so strands, `||` and deadlines work unchanged.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace quorvan::net {

template <typename Token>
struct ContinuationToken {
  Token token;
};

template <typename Token>
constexpr ContinuationToken<std::decay_t<Token>> AsContinuation(Token&& token) {
  return {std::forward<Token>(token)};
}

template <typename Handler>
struct ContinuationHandler {
  Handler handler;
  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
};

// Asio's hook, found by argument-dependent lookup.
template <typename Handler>
inline bool asio_handler_is_continuation(ContinuationHandler<Handler>*) {
  return true;
}

namespace detail {

template <typename Initiation>
struct ContinuationInitiation {
  Initiation initiation;
  template <typename Handler, typename... Args>
  void operator()(Handler&& handler, Args&&... args) && {
    std::move(initiation)(ContinuationHandler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                          std::forward<Args>(args)...);
  }
};

}  // namespace detail
}  // namespace quorvan::net

namespace boost::asio {

template <typename Token, typename... Signatures>
struct async_result<quorvan::net::ContinuationToken<Token>, Signatures...> {
  template <typename Initiation, typename RawToken, typename... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    Token inner = token.token;  // the token may be a shared constant
    return async_initiate<Token, Signatures...>(
        quorvan::net::detail::ContinuationInitiation<std::decay_t<Initiation>>{
            std::forward<Initiation>(initiation)},
        inner, std::forward<Args>(args)...);
  }
};

template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct associator<Associator, quorvan::net::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const quorvan::net::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static decltype(auto) get(const quorvan::net::ContinuationHandler<Handler>& h,
                            const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio

namespace quorvan::net {

// The token the connections' socket operations use: the results as a tuple, the completion as
// a continuation.
inline constexpr auto kAwaitHere =
    AsContinuation(boost::asio::as_tuple(boost::asio::use_awaitable));

}  // namespace quorvan::net
