/*
 * Turns Conn results into the values ConnStream's Asio operations hand to their handlers. readOnce
 * and writeOnce each await one Conn call and pack an error code and a byte count into an Outcome.
 * toErrorCode maps any failure to an Asio error code.
 */
#include "net/conn_stream.hpp"

namespace quorvan::net {

boost::system::error_code ConnStream::toErrorCode(const Error& error,
                                                  boost::system::error_code closed) {
  namespace ae = boost::asio::error;
  switch (error.Kind()) {
    case ErrorKind::kEof:
      return ae::eof;
    case ErrorKind::kDeadline:
      return ae::timed_out;
    case ErrorKind::kCanceled:
      return ae::operation_aborted;
    case ErrorKind::kReset:
      return ae::connection_reset;
    case ErrorKind::kClosed:
      // kClosed takes the code the caller chose (bad_descriptor by default), so a connection
      // closed here can read differently from one that is gone.
      return closed;
    default:
      return boost::system::errc::make_error_code(boost::system::errc::io_error);
  }
}

boost::asio::awaitable<ConnStream::Outcome> ConnStream::readOnce(ConnPtr conn,
                                                                 boost::asio::mutable_buffer buffer,
                                                                 boost::system::error_code closed) {
  // An empty buffer completes at once with success and zero bytes, without calling Read.
  if (buffer.size() == 0) co_return Outcome{};
  auto n = co_await conn->Read(std::span(static_cast<std::byte*>(buffer.data()), buffer.size()));
  if (!n) co_return Outcome{toErrorCode(n.error(), closed), 0};
  co_return Outcome{{}, *n};
}

boost::asio::awaitable<ConnStream::Outcome> ConnStream::writeOnce(
    ConnPtr conn, std::string data, boost::system::error_code closed) {
  auto ok = co_await conn->Write(std::as_bytes(std::span(data)));
  if (!ok) co_return Outcome{toErrorCode(ok.error(), closed), 0};
  // On success the whole gathered size is reported as written.
  co_return Outcome{{}, data.size()};
}

}  // namespace quorvan::net
