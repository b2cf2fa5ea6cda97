#pragma once
// ConnStream: a Conn seen as an Asio AsyncReadStream + AsyncWriteStream, so Beast's HTTP parser
// and serialiser and its WebSocket stream work over any of our connections (TCP, TLS, a
// multiplexed or QUIC stream), and a handler can take the connection over by keeping the Conn.
//
// Errors: end of stream reads as asio::error::eof, a deadline as timed_out, cancellation as
// operation_aborted, a reset as connection_reset, a closed connection as the code given at
// construction (its readers tell "closed here" from "gone" differently), anything else as
// io_error. Threading: as for the Conn beneath (one read and one write in flight at a time);
// the operations run on the executor given here and complete through the handler's.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <string>
#include <utility>

#include "net/conn.hpp"

namespace quorvan::net {

class ConnStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  ConnStream(ConnPtr conn, executor_type executor,
             boost::system::error_code closed = boost::asio::error::bad_descriptor)
      : conn_(std::move(conn)), executor_(std::move(executor)), closed_(closed) {}

  executor_type get_executor() const { return executor_; }
  const ConnPtr& Conn() const { return conn_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          boost::asio::co_spawn(executor_, readOnce(conn_, buffer, closed_),
                                completion(std::move(handler)));
        },
        token, firstBuffer(buffers));
  }

  // Gathers the pieces the caller hands over (a head is many small buffers) into one write, so
  // a message stream such as WebSocket or the multiplexer sees one frame, not dozens.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::string gathered;
    const std::size_t total = std::min(boost::asio::buffer_size(buffers), kMaxGather);
    gathered.resize(total);
    boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers, total);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::string data) {
          boost::asio::co_spawn(executor_, writeOnce(conn_, std::move(data), closed_),
                                completion(std::move(handler)));
        },
        token, std::move(gathered));
  }

 private:
  using Outcome = std::pair<boost::system::error_code, std::size_t>;

  template <typename Buffers>
  static auto firstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if ((*it).size() > 0) return boost::asio::mutable_buffer(*it);
    }
    return boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(buffers));
  }

  template <typename Handler>
  static auto completion(Handler handler) {
    return [handler = std::move(handler)](std::exception_ptr, Outcome outcome) mutable {
      std::move(handler)(outcome.first, outcome.second);
    };
  }

  static boost::system::error_code toErrorCode(const Error& error,
                                               boost::system::error_code closed);
  static boost::asio::awaitable<Outcome> readOnce(ConnPtr conn, boost::asio::mutable_buffer buffer,
                                                  boost::system::error_code closed);
  static boost::asio::awaitable<Outcome> writeOnce(ConnPtr conn, std::string data,
                                                   boost::system::error_code closed);

  static constexpr std::size_t kMaxGather = 256 * 1024;

  ConnPtr conn_;
  executor_type executor_;
  boost::system::error_code closed_;
};

}  // namespace quorvan::net
