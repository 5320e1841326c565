// A helper program (a chooser, the opener) run without blocking the main thread: started from
// an argument list, its end is noticed by a main-queue timer, which hands its exit status, its
// standard output and the last line of its error output to a handler on the main thread. Its
// error output goes to an anonymous file rather than the terminal: a program that the helper
// leaves running (a file manager) keeps writing there harmlessly, where a pipe that nobody reads
// any more would break it. Threading: main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "app/child_process.h"

namespace platform::dispatch {
class Timer;
}

namespace velto {

struct HelperEnd {
  int status = -1;    // exit status; -1 when a signal ended it
  int signal = 0;     // the signal that ended it
  std::string output; // standard output (only with `keepOutput`)
  std::string reason; // the last non-empty line of the error output, trimmed
};

class HelperRun {
public:
  using Done = std::function<void(const HelperEnd&)>;

  HelperRun();
  ~HelperRun(); // lets a running child run on (reaped later)
  HelperRun(const HelperRun&) = delete;
  HelperRun& operator=(const HelperRun&) = delete;

  // Starts the program; false when it did not start (then `done` is never called). `done` runs
  // once, on the main queue, after the child ended; it may destroy this object.
  bool start(const std::string& program, const std::vector<std::string>& args, Detach detach,
             bool keepOutput, Done done);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Ends the child (SIGTERM, SIGKILL when it is still there after a while) and waits for it;
  // `done` is not called.
  void stop();
  // Stops watching and lets the child run on; `done` is not called.
  void abandon();

private:
  void poll();
  void drainOutput();
  void release();

  pid_t pid_ = -1;
  int outputFd_ = -1;
  int errorFd_ = -1;
  std::string output_;
  Done done_;
  std::unique_ptr<platform::dispatch::Timer> timer_;
};

// The window's line for a helper that failed: "Hilfsprogramm fehlgeschlagen: zenity (Status 255:
// <reason>)", "… (Signal 9)" for one a signal ended.
std::string helperFailedLine(const std::string& name, const HelperEnd& end);
// The window's line for a helper that could not be started.
std::string helperNotStartedLine(const std::string& name);

} // namespace velto
