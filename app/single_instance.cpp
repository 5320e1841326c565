#include "app/single_instance.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "api/api.h"
#include "core/system_reason.h"

namespace velto {
namespace {

std::string linkTarget(const std::string& link) {
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A program file replaced while it runs shows as "<path> (deleted)".
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() &&
      name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
    name.resize(name.size() - deleted.size());
  }
  return name;
}

pid_t pidInFile(int fd) {
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buffer, &end, 10);
  return pid > 0 && pid <= 4194304 && (*end == '\n' || *end == '\0') ? pid_t(pid) : 0;
}

bool tryLock(int fd) {
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Waits until the lock is ours, up to `count` waits of `intervalMs`.
bool lockWithin(int fd, int count, int intervalMs) {
  for (int i = 0; i < count; ++i) {
    if (tryLock(fd)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  return tryLock(fd);
}

// Held by a starting copy from before it looks at the lock until its pid is written.
std::string turnPath(const std::string& lockPath) {
  return lockPath + ".start";
}

// Whether what stands at a lock's name is a file the lock may write: a plain file of this user
// that has no other name. Otherwise `why` says what it is.
bool usableLockFile(const struct stat& info, const std::string& name, std::string& why) {
  if (S_ISLNK(info.st_mode)) {
    why = name + " ist eine Verknüpfung";
  } else if (S_ISDIR(info.st_mode)) {
    why = name + " ist ein Ordner";
  } else if (!S_ISREG(info.st_mode)) {
    why = name + " ist keine gewöhnliche Datei";
  } else if (info.st_uid != ::geteuid()) {
    why = name + " gehört einem anderen Benutzer";
  } else if (info.st_nlink > 1) {
    why = name + " hat weitere Namen (harte Verknüpfung)";
  } else {
    return true;
  }
  return false;
}

// Opens a lock file, made when missing; -1 with the reason when it cannot be used. A link is
// never followed (its target would be written or made), and anything but a plain file is
// refused before it is opened: a pipe would block, a device could act on being opened.
int openLockFile(const std::string& path, std::string& why) {
  const std::string name = path.substr(path.rfind('/') + 1);
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !usableLockFile(info, name, why)) return -1;
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = errno == ELOOP ? name + " ist eine Verknüpfung" : name + ": " + systemReason(errno);
    return -1;
  }
  // Checked again on what was opened: the name may have been replaced in between.
  if (::fstat(fd, &info) != 0 || !usableLockFile(info, name, why)) {
    if (why.empty()) why = name + ": " + systemReason(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

} // namespace

std::string instanceLockPath() {
  const std::string config = Api::configPath(); // makes the folder
  return config.substr(0, config.rfind('/') + 1) + "velto.lock";
}

bool isSameProgram(pid_t pid) {
  if (pid <= 0) return false;
  const std::string other = linkTarget("/proc/" + std::to_string(pid) + "/exe");
  const std::string self = linkTarget("/proc/self/exe");
  return !other.empty() && !self.empty() && baseName(other) == baseName(self);
}

InstanceLock::~InstanceLock() {
  release();
}

bool InstanceLock::acquire(const std::string& path, InstanceWaits waits) {
  release();
  // Copies started together take turns: each ends the one before it, so the last start is the
  // one left running, and no newcomer reads a holder's pid before it is written.
  std::string unused;
  const int turn = openLockFile(turnPath(path), unused);
  // Without its turn in time (a start hangs in its own), this one goes on as if alone.
  if (turn >= 0) lockWithin(turn, waits.turnCount, waits.intervalMs);
  const int fd = openLockFile(path, refusal_);
  bool locked = fd >= 0 && tryLock(fd);
  if (fd >= 0 && !locked) {
    const pid_t holder = pidInFile(fd);
    if (holder != getpid() && isSameProgram(holder)) {
      ::kill(holder, SIGTERM);
      locked = lockWithin(fd, waits.count, waits.intervalMs);
      // Checked again: the pid may have been handed to another process in the meantime.
      if (!locked && isSameProgram(holder)) {
        ::kill(holder, SIGKILL);
        locked = lockWithin(fd, waits.count, waits.intervalMs);
      }
      if (!locked) refusal_ = "die laufende Kopie von Velto endet nicht";
    } else {
      refusal_ = path.substr(path.rfind('/') + 1) + " wird von einem anderen Programm gehalten";
    }
  }
  if (locked) {
    refusal_.clear();
    const std::string pid = std::to_string(getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
      // The lock still holds; only the pid for the next copy is missing.
    }
    fd_ = fd;
  } else {
    if (fd >= 0) ::close(fd);
    // Without a pid to end, a second copy without the lock could only run beside this one.
    folderFd_ = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd_ >= 0 && !tryLock(folderFd_)) {
      otherCopy_ = true;
      ::close(folderFd_);
      folderFd_ = -1;
    }
  }
  if (turn >= 0) ::close(turn); // the next start's turn
  return locked;
}

void InstanceLock::release() {
  if (fd_ >= 0) ::close(fd_); // drops the flock
  if (folderFd_ >= 0) ::close(folderFd_);
  fd_ = -1;
  folderFd_ = -1;
  refusal_.clear();
  otherCopy_ = false;
}

} // namespace velto
