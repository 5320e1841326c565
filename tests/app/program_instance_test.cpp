// Copies of the built program started at nearly the same moment with the same HOME: exactly one
// runs on, holding the lock and the API port, and what was set in it is what config.txt keeps
// after every copy has ended. Where the lock file cannot be used, the first copy runs on without
// saving and a later start says why it does not run beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "tests/support/free_port.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The hand-overs of five copies on a machine busy with other suites.
constexpr auto kSettleTime = 150s;

struct Copy {
  pid_t pid = -1;
  bool ended = false;
  int status = 0; // the exit status once ended, 128 + the signal that ended it
};

// One virtual X server shared by all copies, so each start is the program's own at the moment
// it is made. Its number is the one it found free, written once it accepts clients.
struct Display {
  Display() {
    int ready[2];
    if (::pipe(ready) != 0 || ::fcntl(ready[0], F_SETFD, FD_CLOEXEC) != 0) return;
    std::string fd = std::to_string(ready[1]);
    char* argv[] = {const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"), fd.data(),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),        nullptr};
    if (::posix_spawn(&pid, "/usr/bin/Xvfb", nullptr, nullptr, argv, environ) != 0) pid = -1;
    ::close(ready[1]);
    // The number and its line feed come in two writes, then the server closes its end.
    std::string text;
    char c = 0;
    while (pid > 0 && ::read(ready[0], &c, 1) == 1) text += c;
    ::close(ready[0]);
    if (!text.empty() && text.back() == '\n') name.append(":").append(text, 0, text.size() - 1);
  }
  ~Display() {
    if (pid > 0) ::kill(pid, SIGTERM);
    if (pid > 0) velto::test::waitForChild(pid, 10s);
  }
  pid_t pid = -1;
  std::string name; // empty when the server did not start
};

// Several starts in one fresh HOME and system root.
struct SameHome : velto::test::ProgramRun {
  SameHome() : ProgramRun("instances") {}
  ~SameHome() {
    for (const Copy& copy : copies) {
      if (!copy.ended) ::kill(copy.pid, SIGKILL);
      if (!copy.ended) ::waitpid(copy.pid, nullptr, 0);
    }
  }

  bool start(const std::string& display) {
    std::vector<std::string> env = {
        "HOME=" + (base / "home").string(), "VELTO_SYSTEM_ROOT=" + (base / "root").string(),
        "PATH=/usr/bin:/bin", "DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VELTO_PROGRAM), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (base / "output.txt").string();
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    Copy copy;
    const bool started =
        ::posix_spawn(&copy.pid, VELTO_PROGRAM, &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (started) copies.push_back(copy);
    return started;
  }

  // Reaps the copies that ended; how many still run.
  int running() {
    int count = 0;
    for (Copy& copy : copies) {
      int status = 0;
      if (!copy.ended && ::waitpid(copy.pid, &status, WNOHANG) == copy.pid) {
        copy.ended = true;
        copy.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      count += copy.ended ? 0 : 1;
    }
    return count;
  }

  pid_t lockHolder() const {
    return pid_t(std::atol(velto::test::programFileText(folder() / "velto.lock").c_str()));
  }

  std::vector<Copy> copies;
};

bool answersWith(int port, const std::string& method, const std::string& path,
                 const std::string& body, const std::string& part) {
  for (int i = 0; i < 600; ++i) {
    const std::string reply = velto::test::httpRequest(port, method, path, body);
    if (reply.find(" 200 ") != std::string::npos) return reply.find(part) != std::string::npos;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(ProgramInstances, StartsAtOnceLeaveOneCopyWhoseSettingsAreSaved) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  const Display display;
  ASSERT_FALSE(display.name.empty());
  struct Case {
    int copies;
    int spreadMs; // from the first start to the last
  };
  const Case cases[] = {{2, 0}, {3, 0}, {3, 50}, {4, 20}, {5, 0}, {5, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.copies) + " copies within " + std::to_string(c.spreadMs) + " ms");
    SameHome home;
    const int port = velto::test::freePort();
    ASSERT_GT(port, 0);
    std::ofstream(home.config()) << "# velto-config 2\nsettings/api/port=" << port
                                 << "\nsettings/api/enabled=on\nhardware/inputs/1/gain=-4\n";
    const auto first = std::chrono::steady_clock::now();
    for (int k = 0; k < c.copies; ++k) {
      std::this_thread::sleep_until(
          first + std::chrono::milliseconds(c.spreadMs * k / std::max(c.copies - 1, 1)));
      ASSERT_TRUE(home.start(display.name));
    }
    const auto end = std::chrono::steady_clock::now() + kSettleTime;
    while (home.running() > 1 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(100ms);
    // A copy left over would show within a few seconds more.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(home.running(), 1);

    // The copy holding the lock holds the port; it saves what was set in it when it quits,
    // and any other copy still running must not write over that when it quits after.
    const pid_t holder = home.lockHolder();
    Copy* survivor = nullptr;
    for (Copy& copy : home.copies) {
      if (!copy.ended && copy.pid == holder) survivor = &copy;
      // A replaced copy ended at the request or was ended by force, never failed by itself.
      EXPECT_TRUE(copy.status == 0 || copy.status == 128 + SIGKILL)
          << copy.status << " " << home.output();
    }
    ASSERT_NE(survivor, nullptr) << "the lock's pid " << holder << " is no running copy";
    EXPECT_TRUE(answersWith(port, "GET", "/hardware/inputs/1/gain", "", "-4"));
    EXPECT_TRUE(answersWith(port, "POST", "/hardware/inputs/1/gain", "-8", "-8"));
    ASSERT_EQ(::kill(holder, SIGTERM), 0);
    EXPECT_EQ(velto::test::waitForChild(holder, 60s), 0);
    survivor->ended = true;
    for (Copy& copy : home.copies) {
      if (copy.ended) continue;
      ::kill(copy.pid, SIGTERM);
      velto::test::waitForChild(copy.pid, 60s);
      copy.ended = true;
    }
    const std::string saved = velto::test::programFileText(home.config());
    EXPECT_NE(saved.find("hardware/inputs/1/gain=-8.00\n"), std::string::npos) << saved;
  }
}

int countLines(const std::string& text, const std::string& line) {
  int count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

TEST(ProgramInstances, UnusableLockLeavesOneCopyThatSaysItDoesNotSave) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  const Display display;
  ASSERT_FALSE(display.name.empty());
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"pipe", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); },
       "velto.lock ist keine gewöhnliche Datei"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "velto.lock ist ein Ordner"},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".weg", p); },
       "velto.lock ist eine Verknüpfung"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SameHome home;
    const int port = velto::test::freePort();
    ASSERT_GT(port, 0);
    const std::string stored = "# velto-config 2\nsettings/api/port=" + std::to_string(port) +
                               "\nsettings/api/enabled=on\nhardware/inputs/1/gain=-4\n";
    std::ofstream(home.config()) << stored;
    c.make(home.folder() / "velto.lock");
    ASSERT_TRUE(home.start(display.name));
    ASSERT_TRUE(answersWith(port, "GET", "/hardware/inputs/1/gain", "", "-4")) << home.output();
    // The second start finds the first and ends at once, saying why.
    ASSERT_TRUE(home.start(display.name));
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (home.running() > 1 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(home.running(), 1) << home.output();
    EXPECT_FALSE(home.copies[0].ended);
    EXPECT_EQ(home.copies[1].status, 1);
    const std::string said = home.output();
    EXPECT_EQ(
        countLines(said, std::string("velto: Velto läuft schon und lässt sich nicht ablösen (") +
                             c.reason + ")\n"),
        1)
        << said;
    EXPECT_EQ(countLines(said, std::string("velto: Einstellungen werden nicht gespeichert: ") +
                                   c.reason + "\n"),
              1)
        << said;
    // The copy that runs answers as before and saves nothing.
    EXPECT_TRUE(answersWith(port, "POST", "/hardware/inputs/1/gain", "-8", "-8"));
    ASSERT_EQ(::kill(home.copies[0].pid, SIGTERM), 0);
    EXPECT_EQ(velto::test::waitForChild(home.copies[0].pid, 60s), 0);
    home.copies[0].ended = true;
    EXPECT_EQ(velto::test::programFileText(home.config()), stored);
    EXPECT_FALSE(fs::exists(home.folder() / "velto.lock.weg"));
    // Once it has gone, the next start runs.
    ASSERT_TRUE(home.start(display.name));
    EXPECT_TRUE(answersWith(port, "GET", "/hardware/inputs/1/gain", "", "-4")) << home.output();
    EXPECT_EQ(home.running(), 1);
  }
}

} // namespace
