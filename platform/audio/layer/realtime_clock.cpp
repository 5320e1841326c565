// The real-time clock: one I/O thread per running device, woken once per buffer period at
// absolute deadlines derived from the frame count (no drift). The cycle's "now" is the deadline
// itself, so consecutive cycles tile the device's time line exactly even when a wake-up is late.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sched.h>

#include "platform/audio/layer/host_time.h"
#include "platform/audio/layer/system_state.h"

namespace platform::audio {
namespace {

// A thread that falls this far behind starts a new time line instead of catching up.
constexpr uint64_t kResyncNanoseconds = 500000000ull;

// The real-time class, just below the one the sound server's own data threads ask for: a cycle
// is due every few milliseconds, and a busy machine must not push it back behind ordinary work.
constexpr int kIoThreadPriority = 80;

// Without the right to that class the thread runs on as it is.
void raisePriority() {
  sched_param param{};
  param.sched_priority = kIoThreadPriority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void sleepUntil(uint64_t deadline) {
  timespec when{};
  when.tv_sec = time_t(deadline / 1000000000ull);
  when.tv_nsec = long(deadline % 1000000000ull);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
  }
}

} // namespace

void runRealtimeDevice(DeviceIo* io) { // audio thread
  raisePriority();
  uint64_t start = hostTimeNow();
  uint64_t frames = 0;
  while (io->running.load(std::memory_order_acquire)) {
    const uint32_t cycleFrames = std::clamp(io->bufferFrames.load(std::memory_order_relaxed),
                                            kMinBufferFrames, kMaxBufferFrames);
    frames += cycleFrames;
    uint64_t due = start + framesToNanoseconds(frames);
    sleepUntil(due);
    if (!io->running.load(std::memory_order_acquire)) break;
    const uint64_t now = hostTimeNow();
    if (now > due + kResyncNanoseconds) {
      start = now - framesToNanoseconds(frames);
      due = now;
    }
    io->runCycle(cycleFrames, due);
  }
}

} // namespace platform::audio
