/*
 * Builds strands whose inner executor prefers the continuation relationship. It also finds a
 * strand already held in an any_io_executor, or strips it.
 */
#include "net/strand.hpp"

#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>

namespace quorvan::net {

namespace asio = boost::asio;

Strand MakeStrand(const asio::any_io_executor& executor) {
  return asio::make_strand(
      asio::any_io_executor(asio::prefer(executor, asio::execution::relationship.continuation)));
}

Strand StrandOf(const asio::any_io_executor& executor) {
  // An executor that already is a Strand is reused, so work keeps serialising on it rather than on
  // a new strand.
  if (const auto* strand = executor.target<Strand>()) return *strand;
  return MakeStrand(executor);
}

asio::any_io_executor UnderStrand(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<Strand>()) return strand->get_inner_executor();
  return executor;
}

}  // namespace quorvan::net
