/*
 * Creates yamux sessions over one connection: newSession refuses a null connection, builds a
 * shared Core on it with the client flag, starts it and wraps it in a YamuxSession, whose methods
 * only forward to the Core. The handle's destructor asks the Core to close in the background, and
 * that close task holds its own reference, so the Core outlives the handle. FormatDiagnostic
 * builds one local-time stamped log line.
 */
#include "mux/yamux.hpp"

#include <ctime>

#include "mux/yamux_internal.hpp"

namespace quorvan::mux {

namespace asio = boost::asio;
using detail::Core;

namespace {

// The handle applications hold; dropping the last one closes the session.
class YamuxSession final : public Session {
 public:
  explicit YamuxSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~YamuxSession() override { core_->CloseDetached(); }

  asio::awaitable<Result<net::ConnPtr>> OpenStream() override { return core_->OpenStream(); }
  asio::awaitable<Result<net::ConnPtr>> AcceptStream() override { return core_->AcceptStream(); }
  asio::awaitable<Status> Close() override { return core_->Close(); }
  asio::awaitable<Status> Ping(std::chrono::steady_clock::duration bound) override {
    // The relative bound becomes an absolute steady-clock deadline taken now, the form Core::Ping
    // expects.
    return core_->Ping(net::Clock::now() + bound);
  }
  void RefuseStreams() override { core_->RefuseStreams(); }
  std::string RemoteAddr() const override { return core_->remote(); }

 private:
  std::shared_ptr<Core> core_;
};

Result<SessionPtr> newSession(asio::any_io_executor executor, net::ConnPtr conn, bool client,
                              Settings settings) {
  if (!conn) return Fail("yamux: no connection", ErrorKind::kInvalidArgument);
  auto core =
      std::make_shared<Core>(std::move(executor), std::move(conn), client, std::move(settings));
  // Started before the handle exists, so no forwarded call ever reaches a Core that has not been
  // started.
  core->Start();
  return std::make_shared<YamuxSession>(std::move(core));
}

}  // namespace

Result<SessionPtr> NewYamuxServer(asio::any_io_executor executor, net::ConnPtr conn,
                                  Settings settings) {
  // false makes the Core number the streams it opens from 2 (even ids), while a client starts at
  // 1.
  return newSession(std::move(executor), std::move(conn), false, std::move(settings));
}

Result<SessionPtr> NewYamuxClient(asio::any_io_executor executor, net::ConnPtr conn,
                                  Settings settings) {
  return newSession(std::move(executor), std::move(conn), true, std::move(settings));
}

std::string FormatDiagnostic(std::chrono::system_clock::time_point when, std::string_view tag,
                             std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r fills the caller's struct instead of a shared static one, so sessions on different
  // threads can format at once.
  localtime_r(&t, &local);
  char stamp[32];
  // A four-digit year gives a 19-character stamp plus the terminator, well within the 32 bytes.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line(stamp);
  // With tag "[ERR]" and message "m", the line is the stamp followed by " [ERR] yamux: m".
  line.append(" ").append(tag).append(" yamux: ").append(message);
  return line;
}

}  // namespace quorvan::mux
