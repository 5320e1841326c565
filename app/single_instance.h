// One running copy per user: a lock file beside the configuration, held with flock by the
// running copy, which writes its pid into it. A new copy asks the holder to quit (SIGTERM),
// waits, then ends it (SIGKILL) — only when that pid really is this program. Owned by the
// shell for the whole run. Threading: main thread.
#pragma once

#include <string>
#include <sys/types.h>

namespace velto {

struct InstanceWaits {
  int count = 60;      // polite waits for the old copy before it is ended
  int intervalMs = 50; // each wait
  // Waits for the turn while earlier starts replace their predecessors: room for several
  // hand-overs, each of which may take the polite and the forced wait.
  int turnCount = 800;
};

class InstanceLock {
public:
  InstanceLock() = default;
  ~InstanceLock(); // releases the lock (the file stays)
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock at `path`, ending the copy that holds it first. Copies starting together
  // take turns (through "<path>.start"), each ending the one before it. Both files are used only
  // as plain files of this user with no other name; a link, a folder, a pipe or another's file
  // is never opened for writing. False when the lock could not be had (its file cannot be used,
  // its holder is no copy of this program, or would not end): refusal() says why, and the caller
  // runs on without it and writes none of the user's files. Such a copy holds the lock's folder
  // instead, so that a second one finds it (otherCopyRuns) rather than running beside it.
  bool acquire(const std::string& path, InstanceWaits waits = {});
  void release();
  bool held() const { return fd_ >= 0; }
  // Why the lock was not had, in German; empty while it is held.
  const std::string& refusal() const { return refusal_; }
  // Another copy without the lock runs already and cannot be ended: this one should not start.
  bool otherCopyRuns() const { return otherCopy_; }

private:
  int fd_ = -1;
  int folderFd_ = -1; // the lock's folder, held by a copy without the lock
  std::string refusal_;
  bool otherCopy_ = false;
};

// "$HOME/Library/Application Support/Velto/velto.lock", beside the configuration file.
std::string instanceLockPath();

// True when `pid` is a live process running the same program file name as this process.
bool isSameProgram(pid_t pid);

} // namespace velto
