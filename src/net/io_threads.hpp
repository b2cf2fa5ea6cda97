#pragma once
// Where an accepted connection lives.
//
// Under the pool model (one io_context run by every I/O thread) a new connection's strand is
// made over the acceptor's own context, and any thread of the pool may run it. Under the
// per-thread model the runtime installs one executor per I/O thread (each an io_context run by
// exactly one thread); every accepted connection is then given to the next of them in turn and
// lives there with everything multiplexed over it, so its work never changes thread and the
// strand on it is never contended.
//
// Threading: Install and Clear are called by the runtime before the I/O threads start and after
// they have been joined; Pick may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <vector>

namespace quorvan::net {

void InstallConnectionExecutors(std::vector<boost::asio::any_io_executor> executors);
void ClearConnectionExecutors();

// The executor the next accepted connection should live on: the next installed one, or
// `fallback` (the acceptor's context) when none are installed.
boost::asio::any_io_executor PickConnectionExecutor(const boost::asio::any_io_executor& fallback);

}  // namespace quorvan::net
