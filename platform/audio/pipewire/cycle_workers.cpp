#include "platform/audio/pipewire/cycle_workers.h"

#include <algorithm>
#include <climits>
#include <pthread.h>
#include <thread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pipewire/context.h>
#include <pipewire/thread.h>
#include <spa/support/thread.h>

namespace platform::audio {
namespace {

long futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

} // namespace

struct alignas(64) CycleWorkers::Worker {
  std::atomic<uint32_t> wake{0}; // futex word: raised once for each job, and to end
  std::atomic<bool> busy{false};
  std::atomic<bool> taken{false}; // the job handed last, by the worker or back by the hand
  std::atomic<bool> quit{false};
  std::atomic<pid_t> tid{0};
  // Written by the data thread while the worker is idle, read by the worker once woken.
  Job job = nullptr;
  void* context = nullptr;
  spa_thread* thread = nullptr;
};

CycleWorkers::CycleWorkers(pw_context* context, size_t count) {
  // A worker on a machine without a core to spare only takes turns with the node's thread.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  count = std::min({count, cores - 1, kMaxWorkers});
  if (count == 0) return;
  if (context != nullptr) {
    utils_ = static_cast<spa_thread_utils*>(
        pw_context_get_object(context, SPA_TYPE_INTERFACE_ThreadUtils));
  }
  // Without the connection's (a test's pool) plain threads: the library's own has no priorities.
  const bool realtime = utils_ != nullptr;
  if (utils_ == nullptr) utils_ = pw_thread_utils_get();
  workers_ = std::make_unique<Worker[]>(count);
  for (size_t i = 0; i < count; ++i) {
    Worker& w = workers_[i];
    w.thread = spa_thread_utils_create(utils_, nullptr, &CycleWorkers::main, &w);
    if (w.thread == nullptr) break;
    // The priority the connection's data thread is given, by the same means (-1: its default).
    if (realtime) spa_thread_utils_acquire_rt(utils_, w.thread, -1);
    count_ = i + 1;
  }
}

CycleWorkers::~CycleWorkers() {
  for (size_t i = 0; i < count_; ++i) {
    Worker& w = workers_[i];
    // A job handed last is run before the worker hears of the end.
    while (w.busy.load(std::memory_order_acquire)) std::this_thread::yield();
    w.quit.store(true, std::memory_order_release);
    w.wake.fetch_add(1, std::memory_order_release);
    futex(w.wake, FUTEX_WAKE_PRIVATE, 1);
    spa_thread_utils_join(utils_, w.thread, nullptr);
  }
}

bool CycleWorkers::hand(Job job, void* context, size_t* worker) {
  for (size_t i = 0; i < count_; ++i) {
    Worker& w = workers_[i];
    // Acquire: the job before has ended, with everything it wrote.
    if (w.busy.load(std::memory_order_acquire)) continue;
    w.job = job;
    w.context = context;
    if (worker != nullptr) *worker = i;
    w.taken.store(false, std::memory_order_relaxed);
    w.busy.store(true, std::memory_order_relaxed);
    w.wake.fetch_add(1, std::memory_order_release);
    futex(w.wake, FUTEX_WAKE_PRIVATE, 1);
    return true;
  }
  return false;
}

bool CycleWorkers::takeBack(size_t worker) {
  return worker < count_ && !workers_[worker].taken.exchange(true, std::memory_order_acq_rel);
}

pid_t CycleWorkers::threadId(size_t index) const {
  return index < count_ ? workers_[index].tid.load(std::memory_order_acquire) : 0;
}

void* CycleWorkers::main(void* data) {
  Worker& w = *static_cast<Worker*>(data);
  pthread_setname_np(pthread_self(), "velto-mix-work");
  w.tid.store(pid_t(syscall(SYS_gettid)), std::memory_order_release);
  uint32_t seen = 0;
  for (;;) {
    uint32_t now = w.wake.load(std::memory_order_acquire);
    while (now == seen) {
      futex(w.wake, FUTEX_WAIT_PRIVATE, seen); // returns at once if the word moved on already
      now = w.wake.load(std::memory_order_acquire);
    }
    seen = now;
    if (w.quit.load(std::memory_order_acquire)) break;
    if (!w.taken.exchange(true, std::memory_order_acq_rel)) w.job(w.context);
    w.busy.store(false, std::memory_order_release);
  }
  return nullptr;
}

} // namespace platform::audio
