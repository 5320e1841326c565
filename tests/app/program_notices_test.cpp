// The built program under a virtual X server, about what it leaves behind and what its window
// says at start: the intro sound's player, once it has ended, is no zombie child of the program;
// no sound server answering is said in the window's foot as well as on the error output.
#include <gtest/gtest.h>

#include <stb_image.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct NoticeRun : velto::test::ProgramRun {
  NoticeRun() : ProgramRun("notices") {}
  int waitExit(std::chrono::seconds timeout) { return wait(timeout); }
};

template <class F>
bool waitFor(F ready, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// How many children of `parent` are zombies (state Z in /proc/<pid>/stat).
int zombieChildren(pid_t parent) {
  int zombies = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = velto::test::programFileText(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t up = 0;
    rest >> state >> up;
    if (up == parent && state == 'Z') ++zombies;
  }
  return zombies;
}

TEST(ProgramNotices, IntroSoundPlayerThatHasEndedIsNoZombie) {
  ASSERT_EQ(::access("/usr/bin/xvfb-run", X_OK), 0) << "xvfb-run is part of the set-up";
  NoticeRun run;
  const fs::path mark = run.base / "played";
  const fs::path script = run.base / "bin/pw-play";
  // Ends at once, as a player does that finds no device.
  std::ofstream(script) << "#!/bin/sh\n: > '" << mark.string() << "'\nexit 1\n";
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_TRUE(run.start({"VELTO_AUDIO=simulated"}));
  pid_t program = 0;
  ASSERT_TRUE(waitFor([&] { return (program = velto::test::programUnder(run.pid)) > 0; }, 60s));
  ASSERT_TRUE(waitFor([&] { return fs::exists(mark); }, 60s)) << "the intro sound started";
  EXPECT_TRUE(waitFor([&] { return zombieChildren(program) == 0; }, 10s))
      << zombieChildren(program) << " zombie children";
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  EXPECT_EQ(run.waitExit(60s), 0) << run.output();
}

// Pixels in the red of the status lines within the bottom `rows` rows of a PNG; -1 when it
// cannot be read.
int redPixelsAtTheFoot(const std::string& path, int rows) {
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load(path.c_str(), &width, &height, &channels, 3);
  if (pixels == nullptr) return -1;
  int red = 0;
  for (int y = std::max(0, height - rows); y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const stbi_uc* p = pixels + (size_t(y) * width + x) * 3;
      if (p[0] > 140 && p[1] < 110 && p[2] < 110) ++red;
    }
  }
  stbi_image_free(pixels);
  return red;
}

TEST(ProgramNotices, NoSoundServerIsSaidInTheWindowToo) {
  ASSERT_EQ(::access("/usr/bin/xvfb-run", X_OK), 0) << "xvfb-run is part of the set-up";
  const std::string line = "kein PipeWire-Server antwortet";
  struct Case {
    const char* audio;
    bool said;
  } cases[] = {{"pipewire", true}, {"simulated", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    NoticeRun run;
    // An empty runtime folder: no server answers there.
    fs::create_directories(run.base / "runtime");
    const std::string shot = (run.base / "shot.png").string();
    ASSERT_TRUE(run.start({std::string("VELTO_AUDIO=") + c.audio, "VELTO_SNAPSHOT=" + shot,
                           "XDG_RUNTIME_DIR=" + (run.base / "runtime").string(),
                           "PIPEWIRE_RUNTIME_DIR=" + (run.base / "runtime").string()}));
    EXPECT_EQ(run.waitExit(90s), 0) << run.output();
    EXPECT_EQ(run.output().find("velto: " + line) != std::string::npos, c.said) << run.output();
    const int red = redPixelsAtTheFoot(shot, 24);
    ASSERT_GE(red, 0) << "picture written";
    // The line's letters in red along the foot; none without it.
    if (c.said) {
      EXPECT_GT(red, 100);
    } else {
      EXPECT_EQ(red, 0);
    }
  }
}

} // namespace
