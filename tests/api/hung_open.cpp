/*
 * Stands in for open and open64 in this process, passing each call on to the next definition of
 * that symbol once waitIfHung lets it through. One path at a time is marked hung in a shared Hang
 * record; opens of exactly that path wait on its condition variable until releaseHungPath clears
 * the path and wakes them, or fail with EIO after kGiveUp.
 */
#include "hung_open.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/types.h>

namespace velto::test {
namespace {

constexpr std::chrono::seconds kGiveUp{20};

struct Hang {
  std::mutex mutex;
  std::condition_variable released;
  std::string path; // "" while nothing hangs
  int waiting = 0;
};

Hang& hang() {
  static Hang* h = new Hang; // opens may come from threads that outlive static destruction
  return *h;
}

// False when the path hung for kGiveUp without being let go.
bool waitIfHung(const char* path) {
  Hang& h = hang();
  std::unique_lock lock(h.mutex);
  if (h.path.empty() || path == nullptr || h.path != path) return true;
  ++h.waiting;
  const std::string hung = h.path;
  // Waiters also go on when hangPath names a different path, since the predicate only asks that
  // the path differ from the copy above; false means kGiveUp passed with it unchanged.
  const bool let = h.released.wait_for(lock, kGiveUp, [&h, &hung] { return h.path != hung; });
  --h.waiting;
  return let;
}

using OpenFn = int (*)(const char*, int, ...);

OpenFn nextOpen(const char* name) {
  return reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, name));
}

int forward(OpenFn next, const char* path, int flags, mode_t mode) {
  if (!waitIfHung(path)) {
    errno = EIO;
    return -1;
  }
  return next(path, flags, mode);
}

mode_t modeOf(int flags, va_list args) {
  // O_TMPFILE spans several flag bits, so only all of them together mean a mode argument follows.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

} // namespace

void hangPath(const std::string& path) {
  std::lock_guard lock(hang().mutex);
  hang().path = path;
}

void releaseHungPath() {
  {
    std::lock_guard lock(hang().mutex);
    hang().path.clear();
  }
  hang().released.notify_all();
}

int hungOpens() {
  std::lock_guard lock(hang().mutex);
  return hang().waiting;
}

} // namespace velto::test

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = velto::test::modeOf(flags, args);
  va_end(args);
  static const velto::test::OpenFn next = velto::test::nextOpen("open");
  return velto::test::forward(next, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = velto::test::modeOf(flags, args);
  va_end(args);
  static const velto::test::OpenFn next = velto::test::nextOpen("open64");
  return velto::test::forward(next, path, flags, mode);
}
