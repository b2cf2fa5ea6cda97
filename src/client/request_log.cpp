#include "client/request_log.hpp"

#include <cstdio>
#include <ctime>

namespace quorvan::client {

using Clock = std::chrono::steady_clock;

namespace {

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

std::optional<std::pair<std::string_view, std::string_view>> SplitRequestLine(std::string_view head) {
  const auto end = head.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = head.substr(0, end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp2 <= sp1 + 1) return std::nullopt;
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  for (char c : line.substr(0, sp1)) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  return std::pair{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1)};
}

bool ParseRequestLine(std::string_view head, std::string* method, std::string* path) {
  const auto split = SplitRequestLine(head);
  if (!split) return false;
  *method = std::string(split->first);
  *path = std::string(split->second.substr(0, split->second.find('?')));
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

// One exchange while it is under way. The request side writes the request's fields, the answer
// side the answer's; neither reads the other's until both halves have ended (`halves`).
struct ObservedConn::Pending {
  CapturedExchange entry;
  Clock::time_point start;
  Clock::time_point lastAnswer;  // when answer bytes last came
  bool answerBegan = false;
  std::atomic<int> halves{2};
};

namespace {

// Requests waiting for their answers to begin, at most: browsers do not pipeline at all.
constexpr std::size_t kMaxWaiting = 64;

}  // namespace

class ObservedConn::RequestSide final : public MessageReader::Sink {
 public:
  RequestSide(ObservedConn& owner, bool capture) : owner_(owner), capture_(capture) {}

  void Feed(std::string_view data) {
    if (!owner_.gaveUp_.load(std::memory_order_relaxed)) reader_.Feed(data, *this);
  }

  bool OnHead(std::string_view head) override {
    {
      // Requests whose answers cannot be followed (the answer side lost its way, or a client
      // pipelines without end) would pile up here for the connection's life.
      std::lock_guard lock(owner_.mu_);
      if (owner_.waiting_.size() >= kMaxWaiting) owner_.gaveUp_.store(true, std::memory_order_relaxed);
    }
    if (owner_.gaveUp_.load(std::memory_order_relaxed)) return false;
    // The reader passes only heads that begin with a request line.
    const auto split = SplitRequestLine(head);
    auto p = std::make_shared<Pending>();
    p->start = Clock::now();
    p->entry.started = std::chrono::system_clock::now();
    p->entry.method = std::string(split->first);
    p->entry.target = std::string(split->second);
    if (capture_) p->entry.requestHead = std::string(head);
    current_ = p;
    std::lock_guard lock(owner_.mu_);
    owner_.waiting_.push_back(std::move(p));
    return false;
  }
  void OnBody(std::string_view data) override {
    if (capture_ && current_) current_->entry.requestBody.Append(data);
  }
  void OnEnd(std::uint64_t wireBytes) override {
    if (!current_) return;
    current_->entry.requestBytes = wireBytes;
    owner_.release(std::exchange(current_, nullptr));
  }
  void Finish() {
    if (current_) OnEnd(reader_.MessageBytes());
  }

 private:
  ObservedConn& owner_;
  const bool capture_;
  MessageReader reader_{MessageReader::Kind::kRequest};
  std::shared_ptr<Pending> current_;
};

class ObservedConn::ResponseSide final : public MessageReader::Sink {
 public:
  ResponseSide(ObservedConn& owner, bool capture) : owner_(owner), capture_(capture) {}

  void Feed(std::string_view data) {
    const auto now = Clock::now();
    if (!current_ && reader_.Current() == MessageReader::State::kHead) take(now);
    if (current_) current_->lastAnswer = now;
    reader_.Feed(data, *this);
    if (reader_.Current() == MessageReader::State::kLost) {
      owner_.gaveUp_.store(true, std::memory_order_relaxed);
    }
  }

  bool OnHead(std::string_view head) override {
    // Several answers in one read: the next one's request is taken here.
    if (!current_) take(Clock::now());
    if (!current_) return false;
    CapturedExchange& e = current_->entry;
    e.status = ParseStatusLine(head);
    if (capture_) e.responseHead = std::string(head);
    return e.method == "HEAD";
  }
  void OnBody(std::string_view data) override {
    if (capture_ && current_) current_->entry.responseBody.Append(data);
  }
  void OnEnd(std::uint64_t wireBytes) override {
    if (!current_) return;
    current_->entry.responseBytes = wireBytes;
    current_->entry.complete = true;
    current_->entry.websocket = current_->entry.status == 101;
    owner_.answered_.store(true, std::memory_order_release);
    owner_.release(std::exchange(current_, nullptr));
  }
  void Finish() {
    reader_.End(*this);
    if (!current_) return;
    current_->entry.responseBytes = reader_.MessageBytes();
    owner_.release(std::exchange(current_, nullptr));
  }

 private:
  void take(Clock::time_point now) {
    {
      std::lock_guard lock(owner_.mu_);
      if (owner_.waiting_.empty()) return;
      current_ = std::move(owner_.waiting_.front());
      owner_.waiting_.pop_front();
    }
    current_->answerBegan = true;
    current_->lastAnswer = now;
    current_->entry.firstByte =
        std::chrono::duration_cast<std::chrono::microseconds>(now - current_->start);
  }

  ObservedConn& owner_;
  const bool capture_;
  MessageReader reader_{MessageReader::Kind::kResponse};
  std::shared_ptr<Pending> current_;
};

ObservedConn::ObservedConn(net::ConnPtr inner, Print print)
    : ObservedConn(std::move(inner), Watchers{.print = std::move(print)}) {}

ObservedConn::ObservedConn(net::ConnPtr inner, Watchers watchers)
    : net::ForwardingConn(std::move(inner)),
      watchers_(std::move(watchers)),
      request_(std::make_unique<RequestSide>(*this, watchers_.ring != nullptr)),
      response_(std::make_unique<ResponseSide>(*this, watchers_.ring != nullptr)) {}

ObservedConn::~ObservedConn() = default;

boost::asio::awaitable<Result<std::size_t>> ObservedConn::Read(std::span<std::byte> buffer) {
  auto n = co_await ForwardingConn::Read(buffer);
  if (n && *n > 0) response_->Feed({reinterpret_cast<const char*>(buffer.data()), *n});
  co_return n;
}

boost::asio::awaitable<Status> ObservedConn::Write(std::span<const std::byte> data) {
  request_->Feed({reinterpret_cast<const char*>(data.data()), data.size()});
  co_return co_await ForwardingConn::Write(data);
}

boost::asio::awaitable<Status> ObservedConn::WriteV(std::span<const std::span<const std::byte>> parts) {
  for (const auto& part : parts) request_->Feed({reinterpret_cast<const char*>(part.data()), part.size()});
  co_return co_await ForwardingConn::WriteV(parts);
}

void ObservedConn::release(const std::shared_ptr<Pending>& p) {
  if (p->halves.fetch_sub(1, std::memory_order_acq_rel) == 1) record(*p);
}

void ObservedConn::record(Pending& p) {
  CapturedExchange& e = p.entry;
  const auto end = p.answerBegan ? p.lastAnswer : Clock::now();
  if (watchers_.print) {
    RequestLine line;
    line.time = e.started;
    line.method = e.method;
    line.path = e.target.substr(0, e.target.find('?'));
    line.status = e.status;
    line.took = end - p.start;
    line.bytes = static_cast<std::int64_t>(e.responseBytes);
    watchers_.print(FormatRequestLine(line));
  }
  if (!watchers_.ring) return;
  e.total = std::chrono::duration_cast<std::chrono::microseconds>(end - p.start);
  e.replay = watchers_.replay;
  e.replayOf = watchers_.replayOf;
  lastRecorded_.store(watchers_.ring->Add(std::move(e)), std::memory_order_release);
}

void ObservedConn::Finish() {
  request_->Finish();
  response_->Finish();
  // Requests no answer began for: their answer half ends here.
  std::deque<std::shared_ptr<Pending>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(waiting_);
  }
  for (const auto& p : left) release(p);
}

}  // namespace quorvan::client
