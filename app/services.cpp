/*
 * Fills the application hooks with the platform services and says where the program, its resources
 * and its helper are. The setup is built once, on first use, from /proc/self/exe, and tests may
 * change it before installServices reads it. The login-item hooks read the program path from it at
 * each call.
 */
#include "app/services.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "api/hooks.h"
#include "app/choosers.h"
#include "app/driver_install.h"
#include "app/intro_sound.h"
#include "app/login_item.h"
#include "app/resource_dir.h"
#include "app/reveal.h"
#include "ui/window.h"

namespace velto {
namespace {

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

std::string ownProgram() {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length; on an error
  // the path is empty.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

bool loginItemState() {
  return loginItemEnabled();
}

bool switchLoginItem(bool on, std::string& error) {
  return setLoginItem(on, serviceSetup().programPath, error);
}

} // namespace

ServiceSetup defaultServiceSetup() {
  ServiceSetup setup;
  setup.programPath = ownProgram();
  // For /usr/bin/velto the folder is /usr/bin, so the resources are looked for in /usr/share/velto
  // and the helper is /usr/bin/velto-driver-helper.
  const std::string folder = setup.programPath.substr(0, setup.programPath.rfind('/'));
  // realpath gives "" when the folder does not exist, which lets the build tree's folder take
  // over.
  setup.resourceFolder = resolved(folder + "/../share/velto");
#ifdef VELTO_BUILD_RESOURCES
  if (setup.resourceFolder.empty()) setup.resourceFolder = VELTO_BUILD_RESOURCES;
#endif
  // Without a known program there is no helper path.
  if (!setup.programPath.empty()) setup.helperPath = folder + "/velto-driver-helper";
  return setup;
}

ServiceSetup& serviceSetup() {
  // This is built on the first call and shared by every later caller.
  static ServiceSetup setup = defaultServiceSetup();
  return setup;
}

void installServices(bool snapshot, bool ownsFiles) {
  AppHooks& hooks = appHooks();
  hooks.autostartEnabled = loginItemState;
  hooks.setAutostart = switchLoginItem;
  if (!snapshot && ownsFiles) repairLoginItem(serviceSetup().programPath);
  installChoosers();
  hooks.bundledDriverVersion = bundledDriverVersion;
  hooks.installedDriverVersion = installedDriverVersion;
  hooks.installDriver = installDriver;
  installReveal();
  // Without the sound file the hook stays installed and plays nothing.
  setIntroSoundFile(resourceFile("intro.wav"));
  setIntroSound(playIntroSound);
}

void stopServices() {
  stopChooser();
  forgetReveals();
  stopIntroSound();
}

} // namespace velto
