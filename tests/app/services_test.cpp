// The shell's services behind their hooks: the login item's entry and its Exec line, the
// choosers, the reveal and the relaunch with recording stand-ins on PATH, and the intro sound's
// player. Awkward paths must reach a child byte for byte as one argument.
#include "services_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "api/hooks.h"
#include "app/child_process.h"
#include "app/choosers.h"
#include "app/intro_sound.h"
#include "app/login_item.h"
#include "app/quit_signals.h"
#include "app/relaunch.h"
#include "app/reveal.h"
#include "app/services.h"
#include "app/user_defaults.h"
#include "platform/dispatch/main_queue.h"
#include "ui/window.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Args = std::vector<std::string>;

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string execValue(const std::string& entryPath) {
  std::ifstream in(entryPath, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return {};
}

// Folder names that would run code or split in two if a path were spliced into command text.
const char* const kAwkward[] = {"Mein Ordner", "quote\"s 'n' \\back", "$(touch PWNED)",
                                "`touch PWNED`; ls | cat & 100%"};

class ShellServices : public ServicesTest {};

TEST_F(ShellServices, LoginItemFollowsTheSwitchWithTheProgramPathQuoted) {
  struct Case {
    const char* folder;
    const char* exec; // the Exec value for "<base>/<folder>/velto", with <base> as "@"
  };
  // Inside the quotes '"', '`', '$' and '\' take a backslash, which the value escaping doubles;
  // a '%' is doubled.
  const Case cases[] = {
      {"plain", "\"@/plain/velto\""},
      {"Mein Ordner", "\"@/Mein Ordner/velto\""},
      {"quote\"s 'n' \\back", "\"@/quote\\\\\"s 'n' \\\\\\\\back/velto\""},
      {"$(touch PWNED)", "\"@/\\\\$(touch PWNED)/velto\""},
      {"`x`; 100%", "\"@/\\\\`x\\\\`; 100%%/velto\""},
  };
  installServices(true);
  const std::string entry = base + "/config/autostart/velto.desktop";
  EXPECT_EQ(autostartEntryPath(), entry);
  for (const Case& c : cases) {
    serviceSetup().programPath = base + "/" + c.folder + "/velto";
    EXPECT_EQ(call("POST", "/settings/autostart", "on").status, 200) << c.folder;
    EXPECT_EQ(call("GET", "/settings/autostart").body, "true");
    std::string exec = c.exec;
    exec.replace(exec.find('@'), 1, base);
    EXPECT_EQ(execValue(entry), exec);
    std::string registered;
    EXPECT_TRUE(userDefault(kLoginItemDefault, registered));
    EXPECT_EQ(registered, serviceSetup().programPath);
    EXPECT_EQ(call("POST", "/settings/autostart", "off").status, 200);
    EXPECT_EQ(call("GET", "/settings/autostart").body, "false");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(userDefault(kLoginItemDefault, registered));
  }
  // No temporary file is ever left beside the entry.
  EXPECT_TRUE(fs::is_empty(base + "/config/autostart"));

  // Registered from another path: the next launch registers this one; a hidden entry is off.
  EXPECT_EQ(call("POST", "/settings/autostart", "on").status, 200);
  serviceSetup().programPath = program;
  installServices(false);
  EXPECT_EQ(execValue(entry), "\"" + program + "\"");
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(call("GET", "/settings/autostart").body, "false");
  // A folder for the entry that cannot be made: refused, the user default untouched.
  setenv("XDG_CONFIG_HOME", (program + "/no-folder").c_str(), 1);
  EXPECT_EQ(call("POST", "/settings/autostart", "on").status, 400);
  std::string registered;
  EXPECT_TRUE(userDefault(kLoginItemDefault, registered));
  EXPECT_EQ(registered, program);
}

enum class Pick { Folder, File, Save, Open };

// What a chooser handed back and how often; its handler runs on the main queue.
struct Answer {
  int calls = 0;
  Chosen chosen;
  ChooserDone handler() {
    return [this](const Chosen& c) {
      ++calls;
      chosen = c;
    };
  }
};

// The Open kind is the reveal hook, which answers only when the opener fails.
void openChooser(Pick pick, const std::string& start, const char* title, ChooserDone done) {
  if (pick == Pick::Folder) gFolderPicker(start, title, std::move(done));
  if (pick == Pick::File) gFilePicker("veltoeq", std::move(done));
  if (pick == Pick::Save) gSavePicker("veltoeq", "EQ 1", std::move(done));
  if (pick == Pick::Open) gRevealHandler(start, [done](const std::string& l) { done({"", l}); });
}

bool runQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return platform::dispatch::runMainQueueUntil(done, timeout);
}

// Runs `work` with this process's error output going to a file; what arrived there.
std::string errorOutputOf(const std::string& file, const std::function<void()>& work) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(into, STDERR_FILENO);
  ::close(into);
  work();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return fileText(file);
}

TEST_F(ShellServices, HelpersRunWithTheirArgumentsAndSayWhatWasChosenOrWhyTheyFailed) {
  struct Case {
    const char* tool;
    Pick pick;
    std::string body; // the stand-in's shell text after recording its arguments
    Args expected;    // its arguments
    const char* path; // what the window gets
    std::string error;
  };
  // The caller's title names the folder's use; neither tool's file chooser takes a button label.
  const std::string start = base + "/Meine Pads", title = "Ordner mit Audiodateien für den Player";
  const Args zFolder = {"--file-selection", "--directory", "--title=" + title,
                        "--filename=" + start + "/"};
  const Args zFile = {"--file-selection", "--file-filter=*.veltoeq"};
  const Args zSave = {"--file-selection", "--save", "--confirm-overwrite",
                      "--filename=EQ 1.veltoeq", "--file-filter=*.veltoeq"};
  const Args kFolder = {"--title", title, "--getexistingdirectory", start};
  const Args kFile = {"--getopenfilename", ".", "*.veltoeq"};
  const Args kSave = {"--getsavefilename", "EQ 1.veltoeq", "*.veltoeq"};
  const std::string refused = "echo '\n(zenity:1): Gtk-WARNING **: noise' >&2\n"
                              "echo '--ok-label is not supported for this dialog' >&2; exit 255";
  // As xdg-open says it where nothing can open a folder: lines of search, then the reason.
  std::string noMethod;
  for (int i = 0; i < 16; ++i) noMethod += "echo \"$0: 882: browser: not found\" >&2\n";
  noMethod += "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3";
  const std::string failed = "Hilfsprogramm fehlgeschlagen: ";
  const Case cases[] = {
      {"zenity", Pick::Folder, "printf '/x/Pads $(x)\\n'", zFolder, "/x/Pads $(x)", ""},
      {"zenity", Pick::File, "printf '/a b/c.veltoeq\\n'", zFile, "/a b/c.veltoeq", ""},
      {"zenity", Pick::Save, "printf '/a/EQ 2.veltoeq\\n'", zSave, "/a/EQ 2.veltoeq", ""},
      // Cancelled: what it printed or complained about is dropped.
      {"zenity", Pick::Save, "echo /ignored; echo 'Gtk-Message: x' >&2; exit 1", zSave, "", ""},
      {"zenity", Pick::File, refused, zFile, "",
       failed + "zenity (Status 255: --ok-label is not supported for this dialog)"},
      {"zenity", Pick::Folder, "kill -9 $$", zFolder, "", failed + "zenity (Signal 9)"},
      {"kdialog", Pick::Folder, "printf '/k/Pads\\n'", kFolder, "/k/Pads", ""},
      {"kdialog", Pick::File, "printf '/k/x.veltoeq\\n'", kFile, "/k/x.veltoeq", ""},
      {"kdialog", Pick::Save, "exit 1", kSave, "", ""},
      {"kdialog", Pick::Save, "exit 2", kSave, "", failed + "kdialog (Status 2)"},
      {"xdg-open",
       Pick::Open,
       noMethod,
       {start},
       "",
       failed + "xdg-open (Status 3: xdg-open: no method available for opening '" + start + "')"},
      {"xdg-open", Pick::Open, "exit 4", {start}, "", failed + "xdg-open (Status 4)"},
      {"xdg-open", Pick::Open, "echo 'Gtk-WARNING: noise' >&2; exit 0", {start}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.body);
    clearBin();
    standIn(c.tool, c.body);
    installServices(true);
    Answer answer;
    // Only the window hears of it: the tools' error output never reaches the terminal.
    const std::string spilled = errorOutputOf(base + "/stderr.txt", [&] {
      openChooser(c.pick, start, title.c_str(), answer.handler());
      EXPECT_EQ(answer.calls, 0) << "handed back on the main queue, not from inside the click";
      const bool answers = c.pick != Pick::Open || !c.error.empty();
      EXPECT_EQ(runQueueUntil([&] { return answer.calls > 0; }, answers ? 10s : 1s), answers);
    });
    EXPECT_EQ(spilled, "");
    EXPECT_EQ(answer.chosen.path, c.path);
    EXPECT_EQ(answer.chosen.error, c.error);
    EXPECT_FALSE(chooserOpen());
    Args expected = {bin + "/" + c.tool};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(recordedTool(c.tool), expected);
  }
}

// A tool of the set-up, where Debian puts it; "" when it is not installed.
std::string setUpTool(const std::string& name) {
  for (const char* folder : {"/usr/local/bin/", "/usr/bin/", "/bin/"}) {
    const std::string path = folder + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Starts a private virtual X server and points DISPLAY at it (the fixture restores DISPLAY);
// its pid, or -1 when it did not come up. It must not reset when its last client leaves: a
// connection during the reset fails.
pid_t startVirtualDisplay() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid =
      spawnProcess(setUpTool("Xvfb"), {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset"},
                   ready[1], quiet);
  ::close(ready[1]);
  ::close(quiet);
  // The server writes its display number once it accepts clients.
  std::string number;
  for (char c = 0; pid > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n';) number += c;
  ::close(ready[0]);
  if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
  return number.empty() ? -1 : pid;
}

// The visible window of zenity's on the display; "" while there is none.
std::string zenityWindow() {
  std::string out;
  runProcess(setUpTool("xdotool"), {"xdotool", "search", "--onlyvisible", "--class", "zenity"},
             &out);
  return out.substr(0, out.find('\n'));
}

TEST_F(ShellServices, TheInstalledZenityTakesEveryChoosersArgumentsOneAtATime) {
  // zenity, Xvfb and xdotool are part of the set-up, and so of every test run.
  const std::string zenity = setUpTool("zenity");
  ASSERT_FALSE(zenity.empty()) << "zenity is part of the set-up";
  ASSERT_FALSE(setUpTool("Xvfb").empty()) << "Xvfb is part of the set-up";
  ASSERT_FALSE(setUpTool("xdotool").empty()) << "xdotool is part of the set-up";
  const struct Display {
    pid_t pid = startVirtualDisplay();
    ~Display() { stopProcess(pid); }
  } display;
  ASSERT_GT(display.pid, 0);
  clearBin();
  fs::create_symlink(zenity, bin + "/zenity");
  installChoosers();
  ASSERT_EQ(findChooserTool(), ChooserTool::Zenity);

  const std::string start = base + "/Meine Pads";
  fs::create_directories(start);
  // A save chooser names its file in the working folder.
  const std::string here = fs::current_path().string();
  struct Case {
    const char* name;
    Pick pick;
    const char* key; // what the user presses in it: Escape cancels, Return takes it; null: quit
    std::string path;
  };
  const Case cases[] = {
      {"folder, cancelled", Pick::Folder, "Escape", ""},
      {"folder, taken", Pick::Folder, "Return", start},
      {"file, cancelled", Pick::File, "Escape", ""},
      {"save, taken", Pick::Save, "Return", here + "/EQ 1.veltoeq"},
      {"open on the way out", Pick::Save, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer, second;
    openChooser(c.pick, start, "Ordner mit Audiodateien", answer.handler());
    // Refused arguments end it at once, with an answer and no window.
    std::string window;
    runQueueUntil([&] { return answer.calls > 0 || !(window = zenityWindow()).empty(); }, 30s);
    ASSERT_FALSE(window.empty()) << answer.calls << " \"" << answer.chosen.path << "\" "
                                 << answer.chosen.error;
    EXPECT_TRUE(chooserOpen());
    // A second one does not open beside it.
    openChooser(Pick::File, start, "", second.handler());
    if (!c.key) {
      stopServices();
      EXPECT_EQ(zenityWindow(), "");
    } else {
      const std::string xdotool = setUpTool("xdotool");
      EXPECT_EQ(runProcess(xdotool, {"xdotool", "windowfocus", "--sync", window}), 0);
      EXPECT_EQ(runProcess(xdotool, {"xdotool", "key", c.key}), 0);
    }
    EXPECT_EQ(runQueueUntil([&] { return answer.calls > 0; }, c.key ? 20s : 1s), c.key != nullptr);
    EXPECT_EQ(answer.chosen.error, "");
    EXPECT_EQ(answer.chosen.path, c.path);
    EXPECT_EQ(second.calls, 0);
    EXPECT_FALSE(chooserOpen());
  }
}

TEST_F(ShellServices, HooksAreFilledOnlyWithTheToolsThatExist) {
  struct Case {
    Args tools;
    ChooserTool chooser;
    bool reveal;
    const char* chooserLine; // what the window says when a chooser button is clicked
    const char* openerLine;
  };
  const char* const noChooser = "Hilfsprogramm fehlt: zenity oder kdialog";
  const char* const noOpener = "Hilfsprogramm fehlt: xdg-open";
  const Case cases[] = {
      {{}, ChooserTool::None, false, noChooser, noOpener},
      {{"zenity"}, ChooserTool::Zenity, false, "", noOpener},
      {{"kdialog", "xdg-open"}, ChooserTool::KDialog, true, "", ""},
      {{"xdg-open"}, ChooserTool::None, true, noChooser, ""},
      {{"zenity", "kdialog", "xdg-open"}, ChooserTool::Zenity, true, "", ""},
  };
  for (const Case& c : cases) {
    clearBin();
    for (const std::string& tool : c.tools) standIn(tool, "");
    installServices(true);
    EXPECT_EQ(findChooserTool(), c.chooser);
    const bool choosers = c.chooser != ChooserTool::None;
    EXPECT_EQ(gFolderPicker != nullptr, choosers);
    EXPECT_EQ(gFilePicker != nullptr, choosers);
    EXPECT_EQ(gSavePicker != nullptr, choosers);
    EXPECT_EQ(gRevealHandler != nullptr, c.reveal);
    EXPECT_EQ(missingChooserLine(), c.chooserLine);
    EXPECT_EQ(missingOpenerLine(), c.openerLine);
    EXPECT_EQ(gPrivacyHandler, nullptr); // nothing behind it on this platform
    EXPECT_TRUE(appHooks().installDriver && appHooks().setAutostart);
  }
}

TEST_F(ShellServices, RevealAndRelaunchHandThePathOverAsOneArgument) {
  standIn("xdg-open", "");
  installReveal();
  ASSERT_NE(gRevealHandler, nullptr);
  for (const char* folder : kAwkward) {
    const std::string path = base + "/" + folder;
    fs::remove(bin + "/xdg-open.args");
    gRevealHandler(path, nullptr);
    EXPECT_EQ(recordedTool("xdg-open", 5000), (Args{bin + "/xdg-open", path})) << folder;

    fs::create_directories(path);
    writeStandIn(path + "/velto", "");
    clearQuitSignal();
    ASSERT_TRUE(relaunch(path + "/velto", 0));
    EXPECT_TRUE(quitRequested());
    EXPECT_EQ(recorded(path + "/velto", 5000), Args{path + "/velto"}) << folder;
  }
  EXPECT_FALSE(fs::exists(base + "/PWNED"));
  EXPECT_FALSE(fs::exists("PWNED"));
}

TEST_F(ShellServices, IntroSoundPlayerStartsAnewAndIsStoppedByItsPid) {
  struct Case {
    const char* player; // nullptr: none installed
    Args options;
  };
  const Case cases[] = {{"pw-play", {}},
                        {"paplay", {}},
                        {"aplay", {"-q"}},
                        {"ffplay", {"-nodisp", "-autoexit", "-loglevel", "quiet"}},
                        {nullptr, {}}};
  const std::string sound = base + "/Intro $(x).wav";
  for (const Case& c : cases) {
    clearBin();
    if (c.player != nullptr) standIn(c.player, "exec sleep 30");
    setIntroSoundFile(sound);
    playIntroSound(true);
    const pid_t first = introSoundPid();
    if (c.player == nullptr) {
      EXPECT_EQ(first, 0);
      continue;
    }
    ASSERT_GT(first, 0) << c.player;
    Args expected = {bin + "/" + c.player};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    expected.insert(expected.end(), {"--", sound});
    EXPECT_EQ(recordedTool(c.player, 5000), expected);
    // A new start ends the old player, and quitting ends the new one: both pids are gone.
    playIntroSound(true);
    const pid_t second = introSoundPid();
    EXPECT_TRUE(second > 0 && second != first);
    EXPECT_NE(::kill(first, 0), 0);
    stopServices();
    EXPECT_EQ(introSoundPid(), 0);
    EXPECT_NE(::kill(second, 0), 0);
  }
  // At launch the window's hook plays the resource's sound, and nothing without it.
  standIn("pw-play", "exec sleep 30");
  for (const bool present : {true, false}) {
    const std::string wav = resources + "/intro.wav";
    if (present)
      std::ofstream(wav) << "RIFF";
    else
      fs::remove(wav);
    installServices(true);
    ASSERT_NE(gIntroSound, nullptr);
    gIntroSound(true);
    EXPECT_EQ(introSoundPid() > 0, present);
    if (present) {
      EXPECT_EQ(recordedTool("pw-play", 5000), (Args{bin + "/pw-play", "--", wav}));
    }
    stopServices();
  }
  setIntroSound(nullptr);
}

// The intro's player ends by itself after the sound: it must not stay a zombie child of the
// program for the rest of the run, while one still playing is left alone.
TEST_F(ShellServices, IntroSoundPlayerThatEndsIsReaped) {
  struct Case {
    const char* body;
    bool ends;
  } cases[] = {{"exit 0", true}, {"sleep 0.3", true}, {"exit 3", true}, {"exec sleep 30", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    clearBin();
    standIn("pw-play", c.body);
    setIntroSoundFile(base + "/intro.wav");
    playIntroSound(true);
    const pid_t pid = introSoundPid();
    ASSERT_GT(pid, 0);
    // Gone from the process table (kill answers for a zombie too) and the pid handed back.
    const auto gone = [pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; };
    const bool reaped =
        platform::dispatch::runMainQueueUntil(gone, std::chrono::seconds(c.ends ? 10 : 1));
    EXPECT_EQ(reaped, c.ends);
    EXPECT_EQ(introSoundPid(), c.ends ? 0 : pid);
    if (!c.ends) {
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "still running, not yet waited for";
    }
    stopServices();
    EXPECT_TRUE(gone());
  }
}

} // namespace
} // namespace velto::test
