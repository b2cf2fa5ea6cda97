#include "client/request_log.hpp"

#include <cstdio>
#include <ctime>

namespace quorvan::client {

namespace {

std::int64_t steadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string formatDuration(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(ms) / 1000.0);
  return text;
}

std::string formatBytes(std::int64_t n) {
  if (n < 1024) return std::to_string(n) + "B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024.0;
  int unit = 0;
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%s", v, units[unit]);
  return text;
}

}  // namespace

std::string FormatRequestLine(const RequestLine& line) {
  const std::time_t t = std::chrono::system_clock::to_time_t(line.time);
  std::tm local{};
  localtime_r(&t, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::string out = std::string(clock) + " " + line.method + " " + line.path + " ";
  out += line.status == 0 ? std::string("-") : std::to_string(line.status);
  if (line.status == 101) out += " websocket";
  out += " " + formatDuration(line.took) + " " + formatBytes(line.bytes);
  return out;
}

bool ParseRequestLine(std::string_view head, std::string* method, std::string* path) {
  const auto end = head.find("\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view line = head.substr(0, end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp2 <= sp1 + 1) return false;
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return false;
  for (char c : line.substr(0, sp1)) {
    if (c < 'A' || c > 'Z') return false;
  }
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  *method = std::string(line.substr(0, sp1));
  *path = std::string(target);
  return true;
}

int ParseStatusLine(std::string_view head) {
  // "HTTP/1.1 200" at least.
  if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') return 0;
  int code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    code = code * 10 + (head[i] - '0');
  }
  return code;
}

boost::asio::awaitable<Result<std::size_t>> ObservedConn::Read(std::span<std::byte> buffer) {
  auto n = co_await inner_->Read(buffer);
  if (n && *n > 0) {
    // The first bytes of a response carry its status line; the relay reads a few hundred
    // bytes at least, so it arrives whole in the first read.
    if (!responding_.exchange(true, std::memory_order_acq_rel)) {
      status_.store(ParseStatusLine({reinterpret_cast<const char*>(buffer.data()), *n}),
                    std::memory_order_relaxed);
    }
    bytes_.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
    lastResponseNs_.store(steadyNs(std::chrono::steady_clock::now()), std::memory_order_relaxed);
  }
  co_return n;
}

boost::asio::awaitable<Status> ObservedConn::Write(std::span<const std::byte> data) {
  onRequestBytes({reinterpret_cast<const char*>(data.data()), data.size()});
  co_return co_await inner_->Write(data);
}

void ObservedConn::onRequestBytes(std::string_view data) {
  // A request begins the connection, or follows a response on a kept-alive one; anything else
  // is the body of the request under way.
  if (open_ && !responding_.load(std::memory_order_acquire)) return;
  std::string method, path;
  if (!ParseRequestLine(data, &method, &path)) return;
  printCurrent();
  current_ = RequestLine{};
  current_.time = std::chrono::system_clock::now();
  current_.method = std::move(method);
  current_.path = std::move(path);
  started_ = std::chrono::steady_clock::now();
  status_.store(0, std::memory_order_relaxed);
  bytes_.store(0, std::memory_order_relaxed);
  lastResponseNs_.store(0, std::memory_order_relaxed);
  responding_.store(false, std::memory_order_release);
  open_ = true;
}

void ObservedConn::printCurrent() {
  if (!open_ || !print_) return;
  current_.status = status_.load(std::memory_order_relaxed);
  current_.bytes = bytes_.load(std::memory_order_relaxed);
  const std::int64_t last = lastResponseNs_.load(std::memory_order_relaxed);
  const auto end = last != 0 ? std::chrono::steady_clock::time_point(std::chrono::nanoseconds(last))
                             : std::chrono::steady_clock::now();
  current_.took = end - started_;
  print_(FormatRequestLine(current_));
  open_ = false;
}

void ObservedConn::Finish() { printCurrent(); }

}  // namespace quorvan::client
