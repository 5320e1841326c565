#include "services_fixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "api/hooks.h"
#include "app/intro_sound.h"
#include "app/quit_signals.h"
#include "app/services.h"
#include "platform/audio/layer/listeners.h"
#include "platform/dispatch/main_queue.h"
#include "tests/support/test_files.h"
#include "ui/window.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// Restored by TearDown; one that was unset or empty before the test is unset afterwards.
constexpr const char* kSavedVariables[] = {"HOME", "VELTO_SYSTEM_ROOT", "XDG_CONFIG_HOME", "PATH",
                                           "DISPLAY"};

void clearWindowHooks() {
  setFolderPicker(nullptr);
  setFilePicker(nullptr);
  setSavePicker(nullptr);
  setRevealHandler(nullptr);
}

} // namespace

void ServicesTest::SetUp() {
  for (const char* name : kSavedVariables) {
    const char* value = std::getenv(name);
    savedEnv_.emplace_back(name, value != nullptr ? value : "");
  }
  std::string pattern = (fs::temp_directory_path() / "velto-services-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern then names the folder it made.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  base = pattern;
  bin = base + "/bin";
  resources = base + "/resources";
  for (const std::string& folder : {bin, base + "/config", resources, base + "/program"})
    fs::create_directories(folder);
  fs::copy(VELTO_TEST_DRIVER_BUNDLE, resources + "/Velto.driver", fs::copy_options::recursive);
  program = base + "/program/velto";
  writeStandIn(program, "");

  platform::dispatch::resetMainQueue();
  AudioTestOptions options;
  options.withDriver = false;
  system = std::make_unique<AudioTestSystem>(options);
  ASSERT_TRUE(system->started());
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  setenv("PATH", bin.c_str(), 1);

  appHooks() = AppHooks{};
  clearWindowHooks();
  clearQuitSignal();
  ServiceSetup& setup = serviceSetup();
  setup = ServiceSetup{};
  setup.programPath = program;
  setup.resourceFolder = resources;
  setup.helperPath = VELTO_DRIVER_HELPER;
  setup.relaunchSeconds = 0;

  engine = std::make_unique<Engine>(true);
  api = std::make_unique<Api>(*engine);
}

void ServicesTest::TearDown() {
  // Services are stopped first so their children end before the folders they use are removed.
  stopServices();
  setIntroSoundFile("");
  // The api goes before the engine it was built from.
  api.reset();
  engine.reset();
  platform::dispatch::resetMainQueue();
  system.reset();
  appHooks() = AppHooks{};
  clearWindowHooks();
  clearQuitSignal();
  serviceSetup() = defaultServiceSetup();
  for (const auto& [name, value] : savedEnv_) {
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

void ServicesTest::writeStandIn(const std::string& path, const std::string& body) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // Recorded through a temporary file, so a reader never sees half of it.
  file << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
       << "printf '%s\\0' \"$0\" \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n"
       << body << "\n";
  file.close();
  ::chmod(path.c_str(), 0755);
}

void ServicesTest::clearBin() {
  // A stand-in that was just ended may still be renaming its record in there (its `mv` outlives
  // the shell): try again until the folder is gone, without throwing.
  std::error_code ec;
  // remove_all answers -1 on failure; up to 100 tries 10 ms apart, about one second, before giving
  // up.
  for (int attempt = 0; attempt < 100 && fs::exists(bin, ec); ++attempt) {
    if (fs::remove_all(bin, ec) == static_cast<std::uintmax_t>(-1) || fs::exists(bin, ec))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::create_directories(bin, ec);
}

std::vector<std::string> ServicesTest::recorded(const std::string& path, int waitMs) const {
  const std::string file = path + ".args";
  for (int waited = 0; !fs::exists(file) && waited < waitMs; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

HttpResponse ServicesTest::call(const std::string& method, const std::string& path,
                                const std::string& body) {
  return api->handle(method, path, body);
}

void ServicesTest::settle() {
  // Flushing notifications and running the queue in turns, three times, lets work that one round
  // posts be handled in the next.
  for (int round = 0; round < 3; ++round) {
    platform::audio::flushNotifications();
    platform::dispatch::runMainQueueUntilIdle();
  }
}

bool ServicesTest::engineSeesDriver() const {
  return engine->findDevice("VeltoClock_UID") != nullptr;
}

std::string ServicesTest::installedDriver() const {
  return system->systemRoot() + "/Library/Audio/Plug-Ins/HAL/Velto.driver";
}

void setBundleVersion(const std::string& bundle, const std::string& version) {
  const std::string path = bundle + "/Contents/Info.plist";
  std::string plist = fileText(path);
  const std::string key = "<key>CFBundleVersion</key>";
  // 8 is the length of "<string>": for "<key>CFBundleVersion</key><string>1.0</string>" only "1.0"
  // is replaced.
  const size_t start = plist.find("<string>", plist.find(key)) + 8;
  const size_t end = plist.find("</string>", start);
  plist.replace(start, end - start, version);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << plist;
}

} // namespace velto::test
