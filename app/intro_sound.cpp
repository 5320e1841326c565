#include "app/intro_sound.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/child_process.h"
#include "platform/dispatch/main_queue.h"

namespace velto {
namespace {

struct Player {
  const char* name;
  std::vector<std::string> options; // before the file
};

const std::vector<Player>& players() {
  static const std::vector<Player> kPlayers = {
      {"pw-play", {}},
      {"paplay", {}},
      {"aplay", {"-q"}},
      {"ffplay", {"-nodisp", "-autoexit", "-loglevel", "quiet"}},
  };
  return kPlayers;
}

std::string gFile;
std::string gPlayerPath;
const Player* gPlayer = nullptr;
pid_t gPid = 0;
// Counts the players started; a look at an older one finds it changed and does nothing.
unsigned gStarts = 0;

// How often a playing player is looked at: it ends by itself after the intro's few seconds.
constexpr std::chrono::milliseconds kEndPoll{250};

// Reaps the player once it has ended on its own, so it does not stay a zombie for the rest of
// the run. Only the main thread waits for it, so its pid stays ours until then.
void watchForEnd(unsigned start) {
  platform::dispatch::mainAfter(kEndPoll, [start] {
    if (start != gStarts || gPid <= 0) return;
    int status = 0;
    const pid_t done = ::waitpid(gPid, &status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) {
      watchForEnd(start);
      return;
    }
    gPid = 0;
  });
}

} // namespace

void setIntroSoundFile(const std::string& path) {
  stopIntroSound();
  gFile = path;
  gPlayer = nullptr;
  gPlayerPath.clear();
  if (path.empty()) return;
  for (const Player& p : players()) {
    gPlayerPath = findProgram(p.name);
    if (gPlayerPath.empty()) continue;
    gPlayer = &p;
    return;
  }
}

void playIntroSound(bool play) {
  if (gFile.empty() || gPlayer == nullptr) return;
  stopIntroSound();
  if (!play) return;
  std::vector<std::string> args = {gPlayer->name};
  args.insert(args.end(), gPlayer->options.begin(), gPlayer->options.end());
  args.push_back("--");
  args.push_back(gFile);
  // What the player says (no sound server, no device) is not the user's concern: the intro is
  // then silent without a word.
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = spawnProcess(gPlayerPath, args, quiet, quiet);
  if (quiet >= 0) ::close(quiet);
  gPid = pid > 0 ? pid : 0;
  if (gPid > 0) watchForEnd(++gStarts);
}

void stopIntroSound() {
  // A player that has finished is a zombie until reaped, so its pid was never handed on.
  stopProcess(gPid);
  gPid = 0;
}

pid_t introSoundPid() {
  return gPid;
}

} // namespace velto
