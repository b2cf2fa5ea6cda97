#pragma once
// The figures the server keeps for scraping: a Counter that only goes up and a Histogram of
// observations in fixed buckets. (Levels such as live tunnels are read at scrape time.)
//
// Threading: every operation may run on any thread at any time; they are relaxed atomics, so
// counting on the relay's path takes no lock and no thread waits for another. A reader sees
// each figure as it was at some moment while it read; a histogram's buckets may be a few
// observations apart from its sum, never from its count (the count is the buckets' total).
// Lifetime: figures are created once, before anything counts, and live as long as their
// owner; they are neither copied nor moved, since the counting code holds them by reference.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvan::metrics {

// Each figure on a cache line of its own: counters bumped by different threads must not make
// each other's lines bounce.
class alignas(64) Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// What a histogram held at one moment: per-bucket counts (not cumulative), the last one for
// values above every bound.
struct HistogramSnapshot {
  std::vector<double> bounds;
  std::vector<std::uint64_t> counts;  // bounds.size() + 1
  double sum = 0;
};

class Histogram {
 public:
  // `bounds`: the buckets' upper bounds, strictly increasing (a value equal to a bound falls
  // into that bucket, as Prometheus's "le" says).
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value) noexcept;
  void ObserveDuration(std::chrono::steady_clock::duration d) noexcept {
    Observe(std::chrono::duration<double>(d).count());
  }
  HistogramSnapshot Snapshot() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// Observes the time from `start` to its own end into `histogram` (nothing when null).
class ScopedTimer {
 public:
  ScopedTimer(Histogram* histogram, std::chrono::steady_clock::time_point start)
      : histogram_(histogram), start_(start) {}
  ~ScopedTimer() {
    if (histogram_ != nullptr) histogram_->ObserveDuration(std::chrono::steady_clock::now() - start_);
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Histogram* histogram_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quorvan::metrics
