/*
 * Turns net::Conn results into the Asio error codes and byte counts that ConnStream's coroutines
 * hand to Beast. kReset maps to connection_reset and kClosed to bad_descriptor.
 */
#include "http/conn_stream.hpp"

#include <boost/asio/error.hpp>

namespace quorvan::http {

boost::system::error_code ToErrorCode(const Error& error) {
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
      return ae::bad_descriptor;
    default:
      return boost::system::errc::make_error_code(boost::system::errc::io_error);
  }
}

boost::asio::awaitable<ConnStream::Outcome> ConnStream::readOnce(
    net::ConnPtr conn, boost::asio::mutable_buffer buffer) {
  // A zero-length read completes at once with 0 bytes, as Asio expects, without touching the
  // connection.
  if (buffer.size() == 0) co_return Outcome{};
  auto n = co_await conn->Read(std::span(static_cast<std::byte*>(buffer.data()), buffer.size()));
  if (!n) co_return Outcome{ToErrorCode(n.error()), 0};
  co_return Outcome{{}, *n};
}

boost::asio::awaitable<ConnStream::Outcome> ConnStream::writeOnce(net::ConnPtr conn,
                                                                std::string data) {
  auto ok = co_await conn->Write(std::as_bytes(std::span(data)));
  if (!ok) co_return Outcome{ToErrorCode(ok.error()), 0};
  // Reports the whole gathered copy, at most kMaxGather bytes, so Beast sends any remainder in a
  // further write; data lives in the coroutine frame across the await.
  co_return Outcome{{}, data.size()};
}

}  // namespace quorvan::http
