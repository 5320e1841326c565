#include "app/helper_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/dispatch/timer.h"

namespace velto {
namespace {

namespace dispatch = platform::dispatch;
using namespace std::chrono_literals;

// Often enough that a chosen path lands within a frame or two, rarely enough to cost nothing.
constexpr auto kPollInterval = 20ms;
// A helper that ignores SIGTERM for this long is killed.
constexpr auto kStopGrace = 2s;
// A path is short; anything beyond this is not one.
constexpr size_t kMaxOutput = 1 << 20;
// Only the end of the error output is read, and only so much of its last line is shown.
constexpr off_t kErrorTail = 4096;
constexpr size_t kMaxReason = 200;

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string lastLine(const std::string& text) {
  size_t end = text.size();
  while (end > 0) {
    while (end > 0 && blank(text[end - 1])) --end;
    size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    while (start < end && blank(text[start])) ++start;
    if (start < end) {
      std::string line = text.substr(start, end - start);
      if (line.size() > kMaxReason) {
        size_t cut = kMaxReason;
        // Never in the middle of a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line = line.substr(0, cut) + "…";
      }
      return line;
    }
    end = start;
  }
  return {};
}

std::string tailOf(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size <= 0) return {};
  const off_t from = info.st_size > kErrorTail ? info.st_size - kErrorTail : 0;
  std::string text(size_t(info.st_size - from), '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), from);
  text.resize(n > 0 ? size_t(n) : 0);
  return text;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

} // namespace

HelperRun::HelperRun() : timer_(std::make_unique<dispatch::Timer>([this] { poll(); })) {}

HelperRun::~HelperRun() {
  abandon();
}

bool HelperRun::start(const std::string& program, const std::vector<std::string>& args,
                      Detach detach, bool keepOutput, Done done) {
  if (running()) return false;
  int outputPipe[2] = {-1, -1};
  if (keepOutput && ::pipe2(outputPipe, O_CLOEXEC) != 0) return false;
  // Only our end never blocks; the child writes as to any pipe.
  if (keepOutput) ::fcntl(outputPipe[0], F_SETFL, O_NONBLOCK);
  int output = outputPipe[1];
  if (!keepOutput) output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  errorFd_ = ::memfd_create("velto-helper-errors", MFD_CLOEXEC);
  // Without a place to keep it, the error output is dropped rather than shown on the terminal.
  if (errorFd_ < 0) errorFd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = spawnProcess(program, args, detach, output, errorFd_);
  if (output >= 0) ::close(output);
  outputFd_ = outputPipe[0];
  if (pid <= 0) {
    release();
    return false;
  }
  pid_ = pid;
  output_.clear();
  done_ = std::move(done);
  timer_->start(kPollInterval, kPollInterval / 4);
  return true;
}

void HelperRun::drainOutput() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = outputFd_ >= 0 ? ::read(outputFd_, buffer, sizeof buffer) : 0;
    if (n > 0) {
      if (output_.size() < kMaxOutput) output_.append(buffer, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void HelperRun::poll() {
  if (!running()) return;
  // Read as it comes, so a child never stalls on a full pipe.
  drainOutput();
  int raw = 0;
  const pid_t ended = ::waitpid(pid_, &raw, WNOHANG);
  if (ended == 0) return;
  drainOutput();
  HelperEnd end;
  if (ended == pid_ && WIFEXITED(raw)) end.status = WEXITSTATUS(raw);
  if (ended == pid_ && WIFSIGNALED(raw)) end.signal = WTERMSIG(raw);
  end.output = std::move(output_);
  end.reason = lastLine(tailOf(errorFd_));
  pid_ = -1;
  Done done = std::move(done_);
  release();
  // Last: the handler may destroy this object.
  if (done) done(end);
}

void HelperRun::stop() {
  if (running()) {
    ::kill(pid_, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + kStopGrace;
    int raw = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid_, &raw, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(2ms);
    if (ended == 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  done_ = nullptr;
  release();
}

void HelperRun::abandon() {
  if (running()) reapLater(pid_);
  pid_ = -1;
  done_ = nullptr;
  release();
}

void HelperRun::release() {
  if (timer_) timer_->cancel();
  closeFd(outputFd_);
  closeFd(errorFd_);
}

std::string helperFailedLine(const std::string& name, const HelperEnd& end) {
  std::string why = end.signal != 0 ? "Signal " + std::to_string(end.signal)
                                    : "Status " + std::to_string(end.status);
  if (!end.reason.empty()) why += ": " + end.reason;
  return "Hilfsprogramm fehlgeschlagen: " + name + " (" + why + ")";
}

std::string helperNotStartedLine(const std::string& name) {
  return "Hilfsprogramm startet nicht: " + name;
}

} // namespace velto
