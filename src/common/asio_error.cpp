/*
 * Translates Boost/Asio error codes into Error values by testing known codes in order; any other
 * code keeps its system message with kind kOther.
 */
#include "common/asio_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace quorvan {

Error FromErrorCode(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  // A TLS stream truncated without a shutdown also counts as end of stream, with the fixed EOF
  // text.
  if (ec == ae::eof || ec == boost::asio::ssl::error::stream_truncated) return EofError();
  if (ec == ae::operation_aborted) return Error(ec.message(), ErrorKind::kCanceled);
  if (ec == ae::timed_out) return Error(ec.message(), ErrorKind::kDeadline);
  if (ec == ae::connection_reset || ec == ae::broken_pipe || ec == ae::connection_aborted) {
    return Error(ec.message(), ErrorKind::kReset);
  }
  if (ec == ae::bad_descriptor || ec == ae::not_connected) {
    return Error(ec.message(), ErrorKind::kClosed);
  }
  return Error(ec.message());
}

}  // namespace quorvan
