// The built program and the user's configuration folder: a configuration file that cannot be
// read is reported in one line and survives the run untouched; only the copy that holds the
// single-instance lock removes the leftovers of interrupted saves and installs (never a person's
// own copies) and writes the configuration; a lock or a folder that keeps the run from saving is
// said at start, and nothing is written or made through a lock that is not a plain file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "tests/support/free_port.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fileText(const fs::path& path) {
  return velto::test::programFileText(path);
}

// One run of the program; it writes nothing on its output, so what it wrote is its error output.
struct ConfigRun : velto::test::ProgramRun {
  ConfigRun() : ProgramRun("config") {}
  std::string errors() const { return output(); }

  // The program's own pid, once it is running below xvfb-run; 0 when none within 30 s.
  pid_t program() const {
    for (int i = 0; i < 600; ++i) {
      if (const pid_t found = velto::test::programUnder(pid)) return found;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // Whether the program wrote its pid into the lock file within 30 s.
  bool locked(pid_t velto) const {
    for (int i = 0; i < 600; ++i) {
      if (fileText(folder() / "velto.lock") == std::to_string(velto) + "\n") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

bool answers(int port) {
  for (int i = 0; i < 400; ++i) {
    if (velto::test::httpGet(port, "/settings/api/enabled").find(" 200 ") != std::string::npos)
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// What stands at the path, enough to tell that nothing replaced it.
std::string describe(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "nothing";
  if (S_ISLNK(info.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISDIR(info.st_mode)) return "folder";
  return "file " + std::to_string(info.st_mode & 0777) + " " + fileText(path);
}

int countLines(const std::string& text, const std::string& part) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
  return count;
}

bool haveXvfbRun() {
  return ::access("/usr/bin/xvfb-run", X_OK) == 0;
}

TEST(ProgramConfig, UnreadableFileIsReportedOnceAndLeftAsItWas) {
  if (!haveXvfbRun()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string stored = "# velto-config 2\nsettings/board=Meins\n";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* reason; // empty: a first start, saved at exit
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"folder", [](const std::string& p) { fs::create_directories(p + "/x"); }, "ist ein Ordner"},
      {"dangling link", [](const std::string& p) { fs::create_symlink(p + ".weg", p); },
       "Verknüpfung ohne Ziel"},
      {"device", [](const std::string& p) { fs::create_symlink("/dev/null", p); },
       "keine gewöhnliche Datei"},
      {"mode 000",
       [&](const std::string& p) {
         std::ofstream(p) << stored;
         ::chmod(p.c_str(), 0);
       },
       "keine Berechtigung"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Root reads a file of mode 000 all the same: that case needs another user.
    if (std::string(c.what) == "mode 000" && ::geteuid() == 0) continue;
    ConfigRun run;
    c.make(run.config());
    const std::string before = describe(run.config());
    ASSERT_TRUE(run.start());
    const pid_t velto = run.program();
    ASSERT_GT(velto, 0);
    // The lock is taken once the quit signals are handled.
    EXPECT_TRUE(run.locked(velto)) << run.errors();
    ::kill(velto, SIGTERM);
    EXPECT_EQ(run.wait(30s), 0);
    const std::string errors = run.errors();
    if (c.reason[0] == '\0') {
      EXPECT_EQ(countLines(errors, "Einstellungen"), 0) << errors;
      EXPECT_EQ(fileText(run.config()).rfind("# velto-config 2\n", 0), 0u);
      continue;
    }
    EXPECT_EQ(countLines(errors, "Einstellungen"), 1) << errors;
    EXPECT_NE(errors.find(std::string("velto: Einstellungen nicht lesbar (") + c.reason +
                          "), Velto läuft ohne zu speichern\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(describe(run.config()), before);
  }
}

// A pid no process has: a child that has ended and been reaped.
std::string endedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return std::to_string(child);
}

TEST(ProgramConfig, OnlyTheLockHolderCleansUpAndWritesAndNeverAPersonsCopies) {
  if (!haveXvfbRun()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string ended = endedPid();
  const std::string leftovers[] = {"config.txt.velto-save-" + ended + "-k3J9xQ",
                                   "defaults.txt.velto-save-" + ended + "-a1B2c3"};
  const char* const kept[] = {"config.txt.Backup", "config.txt.Kopie1", "config.txt.2024v1",
                              "config.txt.XyZ123", "config.txt.backup", "config.txt.ALT",
                              "config.txt.k3J9xQ", "notes.txt"};
  for (const bool lockHeld : {false, true}) {
    SCOPED_TRACE(lockHeld ? "lock held by another program" : "lock free");
    ConfigRun run;
    const int port = velto::test::freePort();
    ASSERT_GT(port, 0);
    const std::string stored = "# velto-config 2\nsettings/api/port=" + std::to_string(port) +
                               "\nsettings/api/enabled=on\nhardware/inputs/1/gain=-4\n";
    std::ofstream(run.config()) << stored;
    for (const std::string& name : leftovers) std::ofstream(run.folder() / name) << "# velto\n";
    for (const char* name : kept) std::ofstream(run.folder() / name) << "meins\n";
    const fs::path staging = run.base / "root/Library/Audio/Plug-Ins/HAL/.Velto.driver.new";
    fs::create_directories(staging / "Contents");
    std::ofstream(staging / "Contents/Info.plist") << "<plist>";
    // Another program holding the lock: the copy cannot know who saves what, so it removes
    // nothing and writes nothing.
    int lock = -1;
    if (lockHeld) {
      lock = ::open((run.folder() / "velto.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
      const std::string pid = std::to_string(::getpid()) + "\n";
      ASSERT_EQ(::write(lock, pid.data(), pid.size()), ssize_t(pid.size()));
    }
    ASSERT_TRUE(run.start());
    EXPECT_TRUE(answers(port)) << run.errors();
    const std::string reply =
        velto::test::httpRequest(port, "POST", "/hardware/inputs/1/gain", "-8");
    EXPECT_NE(reply.find(" 200 "), std::string::npos) << reply;
    for (const std::string& name : leftovers)
      EXPECT_EQ(fs::exists(run.folder() / name), lockHeld) << name;
    for (const char* name : kept) EXPECT_EQ(fileText(run.folder() / name), "meins\n") << name;
    EXPECT_EQ(fs::exists(staging), lockHeld);
    const pid_t velto = run.program();
    ASSERT_GT(velto, 0);
    ::kill(velto, SIGTERM);
    EXPECT_EQ(run.wait(30s), 0);
    if (lock >= 0) ::close(lock);
    const std::string saved = fileText(run.config());
    if (lockHeld) {
      EXPECT_EQ(saved, stored);
    } else {
      EXPECT_NE(saved.find("hardware/inputs/1/gain=-8.00\n"), std::string::npos) << saved;
    }
  }
}

// Whether this process may bind a folder read-only in a mount namespace of its own.
bool canMountReadOnly(const fs::path& folder) {
  const std::string command =
      "unshare -m sh -c 'mount -o bind,ro \"$0\" \"$0\" && ! touch \"$0/w\"' \"" + folder.string() +
      "\" 2>/dev/null";
  return std::system(command.c_str()) == 0 && !fs::exists(folder / "w");
}

TEST(ProgramConfig, EveryCauseThatKeepsSavesOutIsSaidAtStartAndNothingIsWrittenThroughTheLock) {
  if (!haveXvfbRun()) GTEST_SKIP() << "xvfb-run is not installed";
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(ConfigRun&)> make;
    const char* reason; // empty: the run saves
  };
  const auto lock = [](ConfigRun& run) { return (run.folder() / "velto.lock").string(); };
  const auto mine = [](ConfigRun& run) { return (run.base / "home/mine.txt").string(); };
  const auto gone = [](ConfigRun& run) { return (run.base / "home/gone.txt").string(); };
  // The program in a mount namespace where its HOME is read-only.
  const auto readOnlyHome = [](ConfigRun& run) {
    const fs::path script = run.base / "bin/velto-ro";
    std::ofstream(script) << "#!/bin/sh\nexec unshare -m sh -c 'mount -o bind,ro \"$0\" \"$0\" && "
                             "exec \"$1\"' \""
                          << (run.base / "home").string() << "\" \"" << VELTO_PROGRAM << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
  };
  const Case cases[] = {
      {"link to a file of the user's", [&](ConfigRun& r) { fs::create_symlink(mine(r), lock(r)); },
       "velto.lock ist eine Verknüpfung"},
      {"dangling link", [&](ConfigRun& r) { fs::create_symlink(gone(r), lock(r)); },
       "velto.lock ist eine Verknüpfung"},
      {"dangling link as the turn",
       [&](ConfigRun& r) { fs::create_symlink(gone(r), lock(r) + ".start"); }, ""},
      {"folder", [&](ConfigRun& r) { fs::create_directory(lock(r)); }, "velto.lock ist ein Ordner"},
      {"another user's file",
       [&](ConfigRun& r) {
         std::ofstream(lock(r)) << "1\n";
         EXPECT_EQ(::chown(lock(r).c_str(), 65534, 65534), 0);
       },
       "velto.lock gehört einem anderen Benutzer"},
      {"own file of mode 000",
       [&](ConfigRun& r) {
         std::ofstream(lock(r)) << "1\n";
         ::chmod(lock(r).c_str(), 0);
       },
       "velto.lock: keine Berechtigung"},
      {"read-only folder", [](ConfigRun& r) { ::chmod(r.folder().c_str(), 0555); },
       "ihr Ordner ist nicht beschreibbar (keine Berechtigung)"},
      {"read-only HOME", readOnlyHome,
       "ihr Ordner ist nicht beschreibbar (Datenträger nur lesbar)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    // Root writes a file of mode 000 and a folder of mode 0555 all the same; only root can give
    // a file to another user or mount a folder read-only.
    if ((what == "own file of mode 000" || what == "read-only folder") && root) continue;
    if (what == "another user's file" && !root) continue;
    ConfigRun run;
    if (what == "read-only HOME" && !canMountReadOnly(run.base / "home")) continue;
    const int port = velto::test::freePort();
    ASSERT_GT(port, 0);
    const std::string stored = "# velto-config 2\nsettings/api/port=" + std::to_string(port) +
                               "\nsettings/api/enabled=on\nhardware/inputs/1/gain=-4\n";
    std::ofstream(run.config()) << stored;
    std::ofstream(mine(run)) << "meins\n";
    c.make(run);
    const std::string lockBefore = describe(lock(run));
    const bool wrapped = what == "read-only HOME";
    ASSERT_TRUE(wrapped ? run.start({}, (run.base / "bin/velto-ro").string()) : run.start());
    // Answered as before, whether it is saved or not.
    EXPECT_TRUE(answers(port)) << run.errors();
    const std::string reply =
        velto::test::httpRequest(port, "POST", "/hardware/inputs/1/gain", "-8");
    EXPECT_NE(reply.find(" 200 "), std::string::npos) << reply;
    const pid_t velto = run.program();
    ASSERT_GT(velto, 0);
    ::kill(velto, SIGTERM);
    EXPECT_EQ(run.wait(30s), 0);
    ::chmod(run.folder().c_str(), 0755);
    const std::string errors = run.errors();
    const std::string saved = fileText(run.config());
    if (c.reason[0] == '\0') {
      EXPECT_EQ(countLines(errors, "Einstellungen"), 0) << errors;
      EXPECT_NE(saved.find("hardware/inputs/1/gain=-8.00\n"), std::string::npos) << saved;
    } else {
      EXPECT_EQ(countLines(errors, "Einstellungen"), 1) << errors;
      EXPECT_NE(errors.find(std::string("velto: Einstellungen werden nicht gespeichert: ") +
                            c.reason + "\n"),
                std::string::npos)
          << errors;
      EXPECT_EQ(saved, stored);
      EXPECT_EQ(describe(lock(run)), lockBefore);
    }
    EXPECT_EQ(fileText(mine(run)), "meins\n");
    EXPECT_FALSE(fs::exists(gone(run)));
  }
}

} // namespace
