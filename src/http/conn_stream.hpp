#pragma once
// ConnStream: a net::Conn seen as a Beast/Asio AsyncReadStream + AsyncWriteStream, so Beast's
// HTTP parser and serialiser work over any of our connections (TCP, TLS, a multiplexed
// stream) and a handler can take the connection over simply by keeping the Conn.
//
// End of stream maps to asio::error::eof, deadlines to timed_out, cancellation to
// operation_aborted; other errors become io_error. Threading: as for the Conn beneath (one
// read and one write in flight at a time).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "net/conn.hpp"

namespace quorvan::http {

boost::system::error_code ToErrorCode(const Error& error);

class ConnStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  ConnStream(net::ConnPtr conn, executor_type executor)
      : conn_(std::move(conn)), executor_(std::move(executor)) {}

  executor_type get_executor() const { return executor_; }
  const net::ConnPtr& Conn() const { return conn_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          boost::asio::co_spawn(executor_, readOnce(conn_, buffer), completion(std::move(handler)));
        },
        token, firstBuffer(buffers));
  }

  // Gathers the pieces Beast hands over (a head is many small buffers) into one write, so a
  // message stream such as WebSocket or the multiplexer sees one frame, not dozens.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::string gathered;
    const std::size_t total = std::min(boost::asio::buffer_size(buffers), kMaxGather);
    gathered.resize(total);
    boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers, total);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::string data) {
          boost::asio::co_spawn(executor_, writeOnce(conn_, std::move(data)),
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

  static boost::asio::awaitable<Outcome> readOnce(net::ConnPtr conn,
                                                  boost::asio::mutable_buffer buffer);
  static boost::asio::awaitable<Outcome> writeOnce(net::ConnPtr conn, std::string data);

  static constexpr std::size_t kMaxGather = 256 * 1024;

  net::ConnPtr conn_;
  executor_type executor_;
};

}  // namespace quorvan::http
