#pragma once
// The yamux-compatible multiplexer: turns one ordered, reliable byte-stream Conn into a Session
// of many independent, flow-controlled, bidirectional streams. Both ends of a tunnel run this
// code, and it interoperates with hashicorp/yamux.
//
// Threading: a session and all of its streams live on one strand: the connection's own when it
// has one (Conn::Executor), so the session reads and writes it without hopping; otherwise a
// strand made from the executor given at creation (pass the io_context's executor).
// Every public operation may be called from any coroutine on any thread; it hops to the strand.
// The receive loop never waits for an application: received data goes into the stream's
// buffer, which the stream's receive window bounds, so a slow reader stalls nobody else.
// Exactly one coroutine (the send loop) writes to the connection; it batches queued frames.
// A peer that stops reading costs a fixed amount: once the send queue and a small reserve are
// full, answers it can do without (ping replies, refusals of streams it opens) are dropped, and
// nothing waits for room on its behalf. An idle session reads through a 1 KiB buffer; the
// 64 KiB one exists only while the connection is busy.
// Lifetime: the returned SessionPtr owns the session; dropping the last copy closes it. Streams
// keep the session's state alive but fail once it is closed. Close waits for the receive and
// send loops to end, so nothing of the session outlives it except what streams still hold.
// Failure: session-level errors carry the protocol's texts ("session shutdown", "recv window
// exceeded", "keepalive timeout", ...; "unasked frame flood" past Settings' budget); stream reads end with ErrorKind::kEof after the peer's
// FIN, "connection reset" (kReset) after its RST, "i/o deadline reached" (kDeadline) when a
// deadline passes.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "log/logger.hpp"
#include "mux/session.hpp"
#include "net/conn.hpp"

namespace quorvan::mux {

inline constexpr int kAcceptBacklog = 256;
inline constexpr std::size_t kSendQueueFrames = 64;

// The program's settings are fixed; the durations are adjustable so that tests can run
// the timers without waiting minutes. Defaults are the protocol's values.
struct Settings {
  std::chrono::steady_clock::duration openTimeout = std::chrono::seconds(75);
  std::chrono::steady_clock::duration closeTimeout = std::chrono::seconds(300);
  std::chrono::steady_clock::duration keepaliveInterval = std::chrono::seconds(30);
  // Budget for queueing (and writing) a frame; also how long a ping waits for its answer.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(10);
  // Streams the peer may have opened and not yet had accepted; more are reset. A side that
  // accepts only one stream (the tunnel server) sets 1, so a peer cannot fill a backlog with
  // streams and their windows of data before it is refused.
  int acceptBacklog = kAcceptBacklog;
  // Frames the peer may send unasked in one second: pings, streams that are refused, frames
  // for streams that do not exist. Each costs little, but a peer can send them as fast as the
  // connection goes and keep a core busy; past the budget the session ends with a protocol
  // error. 0: no budget (a side facing untrusted peers sets one).
  std::uint32_t unaskedFramesPerSecond = 0;
  // Diagnostics (a peer breaking the protocol, a failed keepalive, dropped frames) are records
  // of this logger: msg "yamux", the peer's address and the detail, at warn or error.
  log::Logger log;
  // When set, takes the diagnostics instead, as text lines (FormatDiagnostic, without the
  // newline); tests read them this way.
  std::function<void(std::string_view line)> diagnostics;
};

// Both take over `conn`; on an error (none happens with the fixed settings) the caller closes it.
Result<SessionPtr> NewYamuxServer(boost::asio::any_io_executor executor, net::ConnPtr conn,
                                  Settings settings = {});
Result<SessionPtr> NewYamuxClient(boost::asio::any_io_executor executor, net::ConnPtr conn,
                                  Settings settings = {});

// One diagnostic line: "2026/12/15 12:00:00 [ERR] yamux: <message>" in local time.
std::string FormatDiagnostic(std::chrono::system_clock::time_point when, std::string_view tag,
                             std::string_view message);

}  // namespace quorvan::mux
