#pragma once
// The process-wide stop, fired by SIGINT or SIGTERM (the runtime captures them) or by a test.
// Long-running loops watch it (await Wait(), or register OnStop to close a listener) and return
// Stop::Err() when it fires; the entry point treats exactly that error as a normal end. It lives
// here, low in the module order, so that the server and the client need nothing from the
// command line to be stopped.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <list>
#include <mutex>

#include "common/error.hpp"

namespace quorvan {

// A one-shot stop signal. Thread-safe: Fire, Fired, OnStop and Wait may be used from any
// thread. Lifetime: must outlive its registrations and every Wait in flight.
class Stop {
 public:
  class Registration;

  Stop() = default;
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // Idempotent. Runs the registered callbacks (on the calling thread).
  void Fire();
  bool Fired() const;

  // Runs `fn` once when the stop fires, or right away when it already has. Callbacks run with
  // the stop's lock held: keep them short (post work to an executor) and never register or
  // unregister from inside one. Dropping the registration unregisters.
  [[nodiscard]] Registration OnStop(std::function<void()> fn);

  // Completes when the stop fires (at once when it has). A cancellation of the awaiting
  // coroutine (for example the other side of `||`) ends the wait early.
  boost::asio::awaitable<void> Wait();

  // "context canceled" (ErrorKind::kCanceled): what a loop returns when the stop ended it.
  static Error Err();

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class Stop;
    Stop* stop_ = nullptr;
    std::list<std::function<void()>>::iterator it_;
  };

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::list<std::function<void()>> callbacks_;
};

// True when `error` is exactly the stop's error (not merely wrapping it).
bool IsStop(const Error& error);

}  // namespace quorvan
