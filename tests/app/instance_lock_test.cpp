// One running copy: the lock file beside the configuration, the old copy asked to quit and
// ended if it will not, a holder that is not this program left alone, and a lock file that is
// not a plain file of the user's refused without writing or making anything through it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/single_instance.h"

namespace {

namespace fs = std::filesystem;

enum class Holder { None, Quits, IgnoresTerm, OtherProgram };

// Starts a process that holds the lock at `path` with its pid written in; returns its pid
// once it holds it. The child only makes system calls.
pid_t startHolder(const std::string& path, Holder kind) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (kind == Holder::IgnoresTerm) ::signal(SIGTERM, SIG_IGN);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ::flock(fd, LOCK_EX);
    char text[16];
    int n = 0;
    for (pid_t p = ::getpid(); p > 0; p /= 10) text[n++] = char('0' + p % 10);
    for (int i = 0; i < n / 2; ++i) std::swap(text[i], text[n - 1 - i]);
    text[n++] = '\n';
    if (::ftruncate(fd, 0) != 0 || ::write(fd, text, size_t(n)) != n) ::_exit(2);
    if (::write(ready[1], "r", 1) != 1) ::_exit(2);
    if (kind == Holder::OtherProgram) {
      // Another program inherits the lock and the pid in the file stays this one's.
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(3);
    }
    for (;;) ::pause();
  }
  char c = 0;
  ::close(ready[1]);
  const bool ok = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  // The other program must have replaced the child before the lock is contested.
  for (int i = 0; kind == Holder::OtherProgram && i < 200; ++i) {
    if (!velto::isSameProgram(pid)) break;
    ::usleep(10000);
  }
  return ok ? pid : -1;
}

bool alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

TEST(InstanceLock, TakesOverFromAnOldCopyAndLeavesOtherProgramsAlone) {
  const fs::path home = fs::temp_directory_path() / ("velto-lock-" + std::to_string(::getpid()));
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  const std::string path = velto::instanceLockPath();
  EXPECT_EQ(path, home.string() + "/Library/Application Support/Velto/velto.lock");
  struct Case {
    Holder holder;
    bool acquired;
    bool holderEnds;
  };
  const Case cases[] = {
      {Holder::None, true, true},
      {Holder::Quits, true, true},
      {Holder::IgnoresTerm, true, true},
      {Holder::OtherProgram, false, false},
  };
  const velto::InstanceWaits quick{10, 20};
  for (const Case& c : cases) {
    const int what = int(c.holder);
    const pid_t holder = c.holder == Holder::None ? 0 : startHolder(path, c.holder);
    ASSERT_GE(holder, 0) << what;
    velto::InstanceLock lock;
    EXPECT_EQ(lock.acquire(path, quick), c.acquired) << what;
    EXPECT_EQ(lock.held(), c.acquired) << what;
    if (holder > 0) {
      // The lock frees as the holder's files close, a moment before it can be reaped.
      for (int i = 0; c.holderEnds && i < 500 && alive(holder); ++i) ::usleep(10000);
      EXPECT_EQ(alive(holder), !c.holderEnds) << what;
      if (!c.holderEnds) ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    if (c.acquired) {
      std::ifstream in(path);
      pid_t written = 0;
      in >> written;
      EXPECT_EQ(written, ::getpid()) << what;
      // Held: a second taker in this process finds its own pid and gives up without killing.
      velto::InstanceLock second;
      EXPECT_FALSE(second.acquire(path, quick)) << what;
    }
  }
  EXPECT_FALSE(velto::isSameProgram(0));
  EXPECT_TRUE(velto::isSameProgram(::getpid()));
  fs::remove_all(home);
}

// What stands at each name of `folder`, enough to tell that nothing was written or made.
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    struct stat info {};
    ::lstat(e.path().c_str(), &info);
    std::string what = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid);
    if (S_ISLNK(info.st_mode)) what += " -> " + fs::read_symlink(e.path()).string();
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(e.path());
      what += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    names[e.path().filename().string()] = what;
  }
  return names;
}

TEST(InstanceLock, UsesOnlyAPlainFileOfTheUserAndStillLeavesOneCopy) {
  const fs::path home =
      fs::temp_directory_path() / ("velto-lockfile-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  const std::string path = velto::instanceLockPath();
  const fs::path folder = fs::path(path).parent_path();
  const std::string mine = (folder / "mine.txt").string();
  const std::string gone = (folder / "gone.txt").string();
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* refusal; // empty: the lock is had
  };
  const Case cases[] = {
      {"missing", [] {}, ""},
      {"link to a file of the user's", [&] { fs::create_symlink(mine, path); },
       "velto.lock ist eine Verknüpfung"},
      {"dangling link", [&] { fs::create_symlink(gone, path); }, "velto.lock ist eine Verknüpfung"},
      {"hard link to a file of the user's", [&] { fs::create_hard_link(mine, path); },
       "velto.lock hat weitere Namen (harte Verknüpfung)"},
      {"pipe", [&] { ::mkfifo(path.c_str(), 0644); }, "velto.lock ist keine gewöhnliche Datei"},
      {"folder", [&] { fs::create_directory(path); }, "velto.lock ist ein Ordner"},
      {"another user's file",
       [&] {
         std::ofstream(path) << "1\n";
         if (::chown(path.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
       },
       "velto.lock gehört einem anderen Benutzer"},
      // Root may write a file of mode 000 all the same.
      {"own file of mode 000",
       [&] {
         std::ofstream(path) << "1\n";
         ::chmod(path.c_str(), 0);
       },
       root ? "" : "velto.lock: keine Berechtigung"},
      {"dangling link as the turn", [&] { fs::create_symlink(gone, path + ".start"); }, ""},
      {"link to a file of the user's as the turn",
       [&] { fs::create_symlink(mine, path + ".start"); }, ""},
      {"pipe as the turn", [&] { ::mkfifo((path + ".start").c_str(), 0644); }, ""},
  };
  const velto::InstanceWaits quick{10, 20, 10};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root can give a file to another user.
    if (std::string(c.what) == "another user's file" && !root) continue;
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(mine) << "meins\n";
    c.make();
    auto before = listing(folder);
    velto::InstanceLock lock;
    const bool had = lock.acquire(path, quick);
    const bool refused = c.refusal[0] != '\0';
    EXPECT_EQ(had, !refused);
    EXPECT_EQ(lock.refusal(), c.refusal);
    EXPECT_FALSE(lock.otherCopyRuns());
    // Nothing but the two lock files themselves is written or made: the turn may be made, the
    // lock is made or written only where it is had.
    auto after = listing(folder);
    const std::string turn = "velto.lock.start";
    if (before.count(turn) == 0) {
      struct stat info {};
      EXPECT_EQ(::lstat((path + ".start").c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_size == 0);
      after.erase(turn);
    }
    if (had) {
      std::ifstream in(path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                std::to_string(::getpid()) + "\n");
      before.erase("velto.lock");
      after.erase("velto.lock");
    }
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(gone));
    if (had) continue;
    // A second copy without the lock finds the first; once that has gone, a third runs.
    {
      velto::InstanceLock second;
      EXPECT_FALSE(second.acquire(path, quick));
      EXPECT_TRUE(second.otherCopyRuns());
    }
    lock.release();
    velto::InstanceLock third;
    EXPECT_FALSE(third.acquire(path, quick));
    EXPECT_FALSE(third.otherCopyRuns());
    EXPECT_EQ(third.refusal(), c.refusal);
  }
  fs::remove_all(home);
}

} // namespace
