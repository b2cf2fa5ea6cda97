#pragma once
// A tiny HTTP/1.1 server for gateway-client tests: listens on 127.0.0.1 on a port of its own,
// reads each request whole (head and Content-Length body), records it, and answers what the
// test's responder says, one request per connection. Plain sockets on one thread of its own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvan::testing {

struct StubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct StubAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Wait this long before answering (the client's time limit is tested with it); the wait
  // ends early when the stub stops.
  std::chrono::milliseconds delay{0};
};

class HTTPStub {
 public:
  using Responder = std::function<StubAnswer(const StubRequest&)>;

  explicit HTTPStub(Responder responder);
  ~HTTPStub();
  HTTPStub(const HTTPStub&) = delete;
  HTTPStub& operator=(const HTTPStub&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StubRequest> Requests();
  void SetResponder(Responder responder);

 private:
  void serve();
  void handle(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  Responder responder_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace quorvan::testing
