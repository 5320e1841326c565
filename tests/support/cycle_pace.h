// The pace of a device's callbacks, judged so that a machine whose threads wake late now and
// then does not decide: the median time between callbacks (a stall and the burst that catches up
// after it move it by nothing), and a watch of the test thread's own wake-ups that tells how long
// the machine stood still while a test looked.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace velto::test {

class CycleGaps {
public:
  // Audio thread, once per callback with the host time in ns and, where known, the callback's
  // frames; neither allocates nor locks.
  void note(uint64_t nowNs, uint32_t frames = 0) {
    const uint64_t previous = last_.exchange(nowNs, std::memory_order_relaxed);
    if (previous == 0 || nowNs < previous) return;
    const uint64_t gap = nowNs - previous;
    if (gap > longestNs_.load(std::memory_order_relaxed))
      longestNs_.store(gap, std::memory_order_relaxed);
    const size_t at = count_.fetch_add(1, std::memory_order_relaxed);
    if (at < kMax) {
      gapsNs_[at].store(gap, std::memory_order_relaxed);
      frames_[at].store(frames, std::memory_order_relaxed);
    }
  }
  // Forgets what was noted; callbacks may go on meanwhile.
  void clear() {
    last_.store(0, std::memory_order_relaxed);
    longestNs_.store(0, std::memory_order_relaxed);
    count_.store(0, std::memory_order_relaxed);
  }
  uint64_t longestNs() const { return longestNs_.load(std::memory_order_relaxed); }
  // Frames a second of callbacks of `frames` each at the median gap.
  double rate(uint32_t frames) const { return double(frames) / (medianNs() / 1e9); }
  // The median of the callbacks' own rates (frames over the gap before them), in frames a second:
  // neither a stall nor the short cycles that catch up after it decide. 0 before two callbacks.
  double medianRate() const {
    std::vector<double> rates;
    for (size_t i = 0; i < noted(); ++i) {
      const uint64_t gap = gapsNs_[i].load(std::memory_order_relaxed);
      const uint32_t frames = frames_[i].load(std::memory_order_relaxed);
      if (gap != 0 && frames != 0) rates.push_back(double(frames) * 1e9 / double(gap));
    }
    return median(rates);
  }
  // The median gap in ns; 0 before two callbacks.
  double medianNs() const {
    std::vector<double> gaps;
    for (size_t i = 0; i < noted(); ++i) {
      const uint64_t gap = gapsNs_[i].load(std::memory_order_relaxed);
      if (gap != 0) gaps.push_back(double(gap));
    }
    return median(gaps);
  }

private:
  static constexpr size_t kMax = 8192;
  size_t noted() const { return std::min(count_.load(std::memory_order_relaxed), kMax); }
  static double median(std::vector<double>& values) {
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
  }
  std::array<std::atomic<uint64_t>, kMax> gapsNs_{};
  std::array<std::atomic<uint32_t>, kMax> frames_{};
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> last_{0};
  std::atomic<uint64_t> longestNs_{0};
};

// From construction to destruction a thread of its own sleeps in 1 ms steps and notes the longest
// it overslept: how long the machine kept a waiting thread from running while a test looked.
class StallWatch {
public:
  StallWatch() : thread_([this] { watch(); }) {}
  ~StallWatch() {
    stop_.store(true);
    thread_.join();
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  uint64_t longestNs() const { return longestNs_.load(); }
  // All the time it overslept by more than a millisecond at once.
  uint64_t stalledNs() const { return stalledNs_.load(); }

private:
  void watch() {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    while (!stop_.load()) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      const auto woke = Clock::now();
      if (woke > next) {
        const auto late = uint64_t(std::chrono::nanoseconds(woke - next).count());
        if (late > longestNs_.load()) longestNs_.store(late);
        if (late > 1000000) stalledNs_.fetch_add(late);
        next = woke;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> longestNs_{0};
  std::atomic<uint64_t> stalledNs_{0};
  std::thread thread_;
};

} // namespace velto::test
