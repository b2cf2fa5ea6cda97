#pragma once
// The one converter from Boost/Asio error codes into Error. End of file, cancellation,
// resets and time-outs map to their kinds; everything else keeps the system's message text.

#include <boost/system/error_code.hpp>

#include "common/error.hpp"

namespace quorvan {

Error FromErrorCode(const boost::system::error_code& ec);

template <typename T = void>
std::unexpected<Error> FailCode(const boost::system::error_code& ec) {
  return std::unexpected<Error>(FromErrorCode(ec));
}

}  // namespace quorvan
