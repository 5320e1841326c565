// Wall-clock time a thread spent on its own account: running, or blocked on what it waits for,
// but not waiting for a CPU while it could run. On a busy machine other processes hold the
// thread off for as long as they like; that wait is the kernel's run delay, which it counts per
// thread. On a quiet machine the two times are the same.
#pragma once

#include <chrono>
#include <cstdio>

namespace velto::test {

// The calling thread's run delay so far; 0 where the kernel keeps no such figures.
inline double runDelaySeconds() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (f == nullptr) return 0.0;
  unsigned long long onCpuNs = 0, waitedNs = 0;
  const int read = std::fscanf(f, "%llu %llu", &onCpuNs, &waitedNs);
  std::fclose(f);
  return read == 2 ? double(waitedNs) * 1e-9 : 0.0;
}

// Started on the thread that later asks it.
class OwnTime {
public:
  OwnTime() : delay_(runDelaySeconds()), start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return wall - (runDelaySeconds() - delay_);
  }

private:
  double delay_;
  std::chrono::steady_clock::time_point start_;
};

} // namespace velto::test
