#pragma once
// MakeStrand: the strand a connection, and everything that shares it, runs on.
//
// Work on it is a continuation of whatever made it ready: when a handler queues more work on
// the strand, or an I/O completion lands there, the strand runs next on the same thread rather
// than being queued for any thread of the pool with an idle one woken for it. A busy connection
// thus stays on one thread while the other threads of the pool take other work from the shared
// queue. Handing a busy strand back and forth between threads (a futex wake-up and cold caches
// each time) was the largest single cost of a bulk transfer on a two-thread pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace quorvan::net {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

Strand MakeStrand(const boost::asio::any_io_executor& executor);

// `executor` itself when it is a Strand (a socket accepted onto a strand of its own keeps it),
// else a new strand over it.
Strand StrandOf(const boost::asio::any_io_executor& executor);

// The executor a Strand runs on, or `executor` itself when it is no Strand: what a new strand
// must be made over so that it does not run inside another one.
boost::asio::any_io_executor UnderStrand(const boost::asio::any_io_executor& executor);

}  // namespace quorvan::net
