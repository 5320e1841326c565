// Real-time helpers of the mixer's node: threads that run input devices' cycles beside the node's
// own thread inside one graph cycle, as each device's own thread would. A worker takes one job
// at a time. The node's thread hands a job by raising the worker's futex word (no lock) and
// learns of its end from a flag the job itself clears; a worker that is still busy is not
// handed another. A job its worker has not taken up yet (the thread slow to wake) can be taken
// back and run by the node's thread.
// Threading: made and ended on the control side; hand() on the node's data thread only, where
// it neither allocates nor locks. The threads are created through the connection's thread
// utilities and given the real-time priority the data thread gets from them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

struct pw_context;
struct spa_thread_utils;

namespace platform::audio {

class CycleWorkers {
public:
  using Job = void (*)(void* context);

  // `count` threads; fewer (none) when the machine has too few cores for them to help or a
  // thread could not be made.
  CycleWorkers(pw_context* context, size_t count);
  ~CycleWorkers(); // every job handed has ended
  CycleWorkers(const CycleWorkers&) = delete;
  CycleWorkers& operator=(const CycleWorkers&) = delete;

  size_t size() const { return count_; }
  // Data thread: runs job(context) on an idle worker (its index in `worker`); false when every
  // worker is busy.
  bool hand(Job job, void* context, size_t* worker = nullptr);
  // Data thread: the job handed to `worker` last, if it has not started, is the caller's to run;
  // the worker leaves it. False once the worker has taken it up.
  bool takeBack(size_t worker);
  // The kernel's id of worker `index`'s thread, 0 until it has started.
  pid_t threadId(size_t index) const;

  static constexpr size_t kMaxWorkers = 4;

private:
  struct Worker;
  static void* main(void* data);

  spa_thread_utils* utils_ = nullptr;
  std::unique_ptr<Worker[]> workers_;
  size_t count_ = 0;
};

} // namespace platform::audio
