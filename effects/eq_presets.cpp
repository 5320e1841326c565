/*
 * Keeps EQ presets as small text files in a per-user folder and lists them after the built-in
 * factory presets. A file is a marker line followed by key=value lines: the name and one line per
 * EQ parameter. Parsing starts from defaults, clamps each value to its parameter's range and
 * rejects non-finite numbers. Finding, removing, exporting and importing all go through the
 * listing, which rereads the folder on every call. Writes go to a temporary file that is renamed
 * over the target. Reads refuse anything that is not a regular file or is over 64 KiB. Error texts
 * are German.
 */
#include "effects/eq_presets.h"

#include "core/system_reason.h"
#include "effects/input_fx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace velto {

namespace {

const FxInfo& eqRow() {
  return kFx[FxId::eq];
}

bool isFactoryName(const std::string& name) {
  return std::any_of(std::begin(kFactory), std::end(kFactory),
                     [&](const FactoryEqPreset& f) { return name == f.name; });
}

// A preset is a dozen short lines; anything near this size is no preset, and a special file
// such as /dev/zero would never end.
constexpr size_t kMaxFileBytes = 64 * 1024;

// Opening never blocks (a FIFO without a peer would hold the main thread for good); only a
// regular file is then used.
int openRegular(const std::string& path, int flags) {
  // With only O_RDONLY passed, the mode 0644 has no effect. O_NONBLOCK stays on the descriptor,
  // which reading a regular file ignores.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat info {};
  // fstat checks the descriptor that will be read, not the path, so the file cannot be swapped
  // between the check and the read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readWhole(const std::string& path, std::string& out) {
  const int fd = openRegular(path, O_RDONLY);
  if (fd < 0) return false;
  out.clear();
  char buffer[4096];
  bool ok = true;
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A return of 0 is end of file and counts as success; a negative return other than EINTR
      // fails the read.
      ok = got == 0;
      break;
    }
    out.append(buffer, static_cast<size_t>(got));
    // For example, a 70000-byte file passes after 16 chunks (65536 bytes) and fails on the 17th,
    // when out reaches 69632.
    ok = out.size() <= kMaxFileBytes; // a file may grow after fstat
  }
  ::close(fd);
  return ok;
}

// Replaces the file at `path` whole: the text goes to a new file beside it, which then takes the
// file's name, so a failure (a full disk) leaves neither a partial file nor a damaged old one.
// Only a regular file is replaced. On failure `why` holds the reason in German.
bool writeWhole(const std::string& path, const std::string& text, std::string& why) {
  struct stat old {};
  // stat follows links, so a link to a regular file passes. rename then replaces the link itself,
  // not its target.
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  if (replacing && !S_ISREG(old.st_mode)) {
    why = S_ISDIR(old.st_mode) ? systemReason(EISDIR) : "keine gewöhnliche Datei";
    return false;
  }
  std::string temporary;
  int fd = -1;
  // Tries names ending in pid-0 up to pid-99. Only EEXIST moves on to the next name; any other
  // error stops.
  for (int n = 0; fd < 0 && n < 100; ++n) {
    temporary = path + ".velto-save-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    // O_EXCL with O_NOFOLLOW never opens an existing file or follows a planted link.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    why = systemReason(errno);
    return false;
  }
  // Copies the old file's permission bits. A new file keeps 0644 less the umask.
  bool ok = !replacing || ::fchmod(fd, old.st_mode & 07777) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets ENOSPC, so the reported reason is not a stale errno.
    if (n == 0) errno = ENOSPC;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Flushing before the rename makes sure the name points only to contents that are on disk.
  ok = ok && ::fsync(fd) == 0;
  int failure = ok ? 0 : errno;
  // The first failure's errno is kept; a close error counts only if nothing failed before it.
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    why = systemReason(failure);
  }
  return ok;
}

// Every missing folder along the path, each with 0755; failures show up when the file is opened.
void makeFolders(const std::string& path) {
  // Starting the search at 1 skips a leading slash. For "/a/b/c" this creates "/a" and "/a/b",
  // then "/a/b/c" after the loop. Errors such as EEXIST are ignored.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
  ::mkdir(path.c_str(), 0755);
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string formatValue(float v) {
  char text[32];
  // %g keeps six significant digits, so 0.1f is written as "0.1" and 12345.678f as "12345.7".
  std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
  return text;
}

} // namespace

std::string EqPresets::folder() {
  const char* home = std::getenv("HOME");
  // Without HOME the folder is relative to the current directory.
  return std::string(home ? home : ".") + "/Library/Application Support/Velto/eq";
}

std::string EqPresets::serialize(const EqPreset& preset) {
  std::string text = std::string(kMarker) + "\nname=" + preset.name + "\n";
  for (int i = 0; i < eqRow().paramCount; ++i) {
    text += std::string(eqRow().params[i].key) + "=" + formatValue(preset.values[i]) + "\n";
  }
  return text;
}

bool EqPresets::parse(const std::string& text, EqPreset& preset) {
  preset.name.clear();
  // Parameters a file leaves out keep their defaults; slots beyond paramCount are zeroed.
  for (int i = 0; i < kFxMaxParams; ++i) {
    preset.values[i] = i < eqRow().paramCount ? eqRow().params[i].defaultValue : 0.0f;
  }
  size_t end = text.find('\n');
  // The first line must equal kMarker. A text with no newline is compared whole.
  if (text.compare(0, end, kMarker) != 0) return false;
  while (end != std::string::npos) {
    const size_t start = end + 1;
    end = text.find('\n', start);
    // When end is npos the substring runs to the end of the text. A trailing newline gives an
    // empty last line, which is skipped.
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    const size_t equals = line.find('=');
    // Lines without '=' and unknown keys are skipped, and a repeated key overrides the earlier
    // one.
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "name") {
      preset.name = value;
      continue;
    }
    // A NUL would cut the key short in c_str() and match the wrong parameter, so such lines are
    // skipped.
    if (key.find('\0') != std::string::npos) continue;
    const int index = findParam(&eqRow(), key.c_str());
    if (index < 0) continue;
    // "inf" or "nan" parse as non-finite values and fail the whole file.
    const float v = std::strtof(value.c_str(), nullptr); // no number reads as 0
    // A number that is not finite marks a damaged file; it must never reach a filter.
    if (!std::isfinite(v)) return false;
    const FxParam& p = eqRow().params[index];
    preset.values[index] = std::clamp(v, p.min, p.max);
  }
  // A file without a valid name line is rejected.
  return validName(preset.name);
}

bool EqPresets::validName(const std::string& name) {
  // The limit counts bytes, so multi-byte characters use more of it. A leading dot also excludes
  // "." and "..".
  if (name.empty() || name.size() > 60 || name[0] == '.') return false;
  // Control characters would break the one-line file format and the listing.
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // '/' and ':' are excluded because the name becomes part of the file name.
    return c == '/' || c == ':' || byte < 0x20 || byte == 0x7F;
  });
}

// Factory presets come first, in table order. User presets follow, sorted by byte-wise name
// comparison. A user preset's name comes from its file's contents, not from the file name.
std::vector<EqPreset> EqPresets::all() {
  std::vector<EqPreset> presets;
  for (const FactoryEqPreset& f : kFactory) {
    EqPreset preset;
    preset.name = f.name;
    preset.factory = true;
    std::copy(std::begin(f.values), std::end(f.values), preset.values);
    presets.push_back(preset);
  }
  std::vector<EqPreset> user;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder(), error), last; !error && it != last;
       it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (file.size() < 9 || !endsWith(file, kExtension)) continue;
    std::string text;
    EqPreset preset;
    // Files that cannot be read or do not parse are left out without any message.
    if (readWhole(it->path().string(), text) && parse(text, preset)) user.push_back(preset);
  }
  std::sort(user.begin(), user.end(),
            [](const EqPreset& a, const EqPreset& b) { return a.name < b.name; });
  presets.insert(presets.end(), user.begin(), user.end());
  return presets;
}

bool EqPresets::find(const std::string& name, EqPreset& out) {
  // The first match wins, so a factory name shadows any user file that carries the same name.
  for (const EqPreset& preset : all()) {
    if (preset.name == name) {
      out = preset;
      return true;
    }
  }
  return false;
}

void EqPresets::apply(const EqPreset& preset, InputFx& bank) {
  for (int i = 0; i < eqRow().paramCount; ++i) bank.set(FxId::eq, i, preset.values[i]);
}

EqPreset EqPresets::fromFx(const std::string& name, const InputFx& bank) {
  EqPreset preset;
  preset.name = name;
  for (int i = 0; i < eqRow().paramCount; ++i) preset.values[i] = bank.params[FxId::eq][i].load();
  return preset;
}

bool EqPresets::save(const EqPreset& preset, std::string& error) {
  if (!validName(preset.name)) {
    error = "Name ungültig";
    return false;
  }
  if (isFactoryName(preset.name)) {
    error = "Name einer Werksvorlage";
    return false;
  }
  // Non-finite values are refused here too, since parse would reject the saved file later.
  const bool finite = std::all_of(std::begin(preset.values), std::end(preset.values),
                                  [](float v) { return std::isfinite(v); });
  const std::string dir = folder();
  // Folder failures are not reported here; they surface when writeWhole opens the file.
  makeFolders(dir);
  std::string why;
  if (!finite || !writeWhole(dir + "/" + preset.name + kExtension, serialize(preset), why)) {
    error = "nicht gespeichert";
    return false;
  }
  return true;
}

bool EqPresets::remove(const std::string& name, std::string& error) {
  EqPreset preset;
  if (!find(name, preset)) {
    error = "nicht gefunden";
    return false;
  }
  if (preset.factory) {
    error = "Werksvorlage";
    return false;
  }
  if (std::remove((folder() + "/" + name + kExtension).c_str()) != 0) {
    error = "nicht gelöscht";
    return false;
  }
  return true;
}

bool EqPresets::exportTo(const std::string& name, const std::string& path, std::string& error) {
  EqPreset preset;
  if (!find(name, preset)) {
    error = "nicht gefunden";
    return false;
  }
  std::string why;
  // Writes to any path the caller gives, but replaces only a regular file there.
  if (!writeWhole(path, serialize(preset), why)) {
    error = "nicht geschrieben: " + why;
    return false;
  }
  return true;
}

bool EqPresets::importFrom(const std::string& path, std::string& name, std::string& error,
                           bool* renamed) {
  std::string text;
  if (!readWhole(path, text)) {
    error = "Datei nicht lesbar";
    return false;
  }
  EqPreset preset;
  if (!parse(text, preset)) {
    error = "keine EQ-Vorlage";
    return false;
  }
  // A preset named like a factory one gets " (Import)", since save would refuse it.
  if (isFactoryName(preset.name)) preset.name += " (Import)";
  preset.factory = false;
  if (renamed) {
    *renamed = false;
    const std::string base = preset.name;
    EqPreset existing;
    // With renamed set, the name gains " (2)", " (3)", and so on until unused: "Warm" becomes
    // "Warm (2)". Without it, save replaces a user preset of the same name. A suffix that pushes
    // the name past 60 bytes makes save fail.
    for (int n = 2; find(preset.name, existing); ++n) {
      preset.name = base + " (" + std::to_string(n) + ")";
      *renamed = true;
    }
  }
  name = preset.name;
  return save(preset, error);
}

} // namespace velto
