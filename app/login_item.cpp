/*
 * Keeps an autostart desktop entry that starts the program at login. Its path comes from
 * XDG_CONFIG_HOME or HOME, and its Exec line quotes the program path by the desktop-entry rules. A
 * user default records which program path was written. Turning it on writes the entry through
 * replaceFile, and turning it off unlinks it. repairLoginItem rewrites an enabled entry whose
 * recorded path differs from the current program's.
 */
#include "app/login_item.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "api/file_text.h"
#include "app/user_defaults.h"
#include "core/system_reason.h"

namespace velto {
namespace {

constexpr const char* kNotPossible = "nicht möglich";
// Autostart entries are read by the desktop's session manager, not only by their owner.
constexpr mode_t kEntryMode = 0644;

bool makeFolders(const std::string& folder) {
  // Each parent is made in turn and its failure ignored, since only the final check counts:
  // "/home/u/.config/autostart" tries /home, /home/u and /home/u/.config first.
  for (size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    ::mkdir(folder.substr(0, slash).c_str(), 0755);
  }
  // A folder that already exists passes, but an existing file of that name fails at S_ISDIR.
  struct stat info {};
  return (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) &&
         ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string entryText(const std::string& programPath) {
  return "[Desktop Entry]\nType=Application\nName=Velto\nExec=" + desktopExecArgument(programPath) +
         "\nTerminal=false\n";
}

// An errno of 0 carries no reason, so the fixed text stands in.
std::string systemError(int code) {
  return code == 0 ? std::string(kNotPossible) : systemReason(code);
}

} // namespace

std::string autostartEntryPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // Only an absolute XDG_CONFIG_HOME is used; otherwise it is HOME/.config, or ./.config when HOME
  // is unset or empty.
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.config";
  }
  return base + "/autostart/velto.desktop";
}

std::string desktopExecArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else if (c == '\t') {
      value += "\\t";
    } else if (c == '\r') {
      value += "\\r";
    } else {
      value += c;
    }
  }
  return value;
}

// The entry counts as on when it can be read and no line is exactly Hidden=true; an unreadable
// entry counts as off.
bool loginItemEnabled() {
  std::string text;
  if (!readFile(autostartEntryPath(), text)) return false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "Hidden=true") return false;
  }
  return true;
}

bool setLoginItem(bool on, const std::string& programPath, std::string& error) {
  const std::string path = autostartEntryPath();
  if (on) {
    // An empty path, as from a failed readlink, or a relative one cannot start the program from
    // the session.
    if (programPath.empty() || programPath[0] != '/') {
      error = kNotPossible;
      return false;
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!makeFolders(folder)) {
      error = systemError(errno);
      return false;
    }
    if (!replaceFile(path, entryText(programPath), kEntryMode)) {
      error = systemError(errno);
      return false;
    }
    // This lets repairLoginItem notice later that the program has moved.
    setUserDefault(kLoginItemDefault, programPath);
    return true;
  }
  // A missing entry already means off.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = systemError(errno);
    return false;
  }
  removeUserDefault(kLoginItemDefault);
  return true;
}

void repairLoginItem(const std::string& programPath) {
  if (!loginItemEnabled()) return;
  std::string registered;
  // A missing default also leads to a rewrite.
  if (userDefault(kLoginItemDefault, registered) && registered == programPath) return;
  // The new entry takes the old one's place in one rename: if it cannot be written, the old
  // entry stays and still starts the program.
  std::string ignored;
  setLoginItem(true, programPath, ignored);
}

} // namespace velto
