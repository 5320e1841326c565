#include "app/choosers.h"

#include <cctype>
#include <memory>

#include "app/child_process.h"
#include "app/helper_run.h"
#include "ui/window.h"

namespace velto {
namespace {

// zenity's and kdialog's status for a cancelled chooser.
constexpr int kCancelled = 1;

ChooserTool gTool = ChooserTool::None;
std::string gToolPath;
// The one chooser that may be open; made on first use, ended by stopChooser.
std::unique_ptr<HelperRun> gChooser;

// A pattern only for a plain extension: anything else could read as the tool's filter syntax.
std::string patternFor(const char* extension) {
  if (extension == nullptr || extension[0] == '\0') return {};
  for (const char* c = extension; *c != '\0'; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(*c))) return {};
  }
  return std::string("*.") + extension;
}

const char* toolName() {
  return gTool == ChooserTool::KDialog ? "kdialog" : "zenity";
}

Chosen chosenFrom(const HelperEnd& end) {
  Chosen chosen;
  if (end.status == 0) {
    chosen.path = end.output;
    if (!chosen.path.empty() && chosen.path.back() == '\n') chosen.path.pop_back();
  } else if (end.status != kCancelled) {
    chosen.error = helperFailedLine(toolName(), end);
  }
  return chosen;
}

// Its own process group: a Ctrl+C in the terminal reaches only the program, which then closes
// the chooser on its way out.
void run(const std::vector<std::string>& args, ChooserDone done) {
  if (gTool == ChooserTool::None || args.empty() || chooserOpen()) return;
  if (!gChooser) gChooser = std::make_unique<HelperRun>();
  auto finished = [done](const HelperEnd& end) {
    if (done) done(chosenFrom(end));
  };
  if (gChooser->start(gToolPath, args, Detach::Group, true, finished)) return;
  if (done) done({"", helperNotStartedLine(toolName())});
}

} // namespace

ChooserTool findChooserTool() {
  gToolPath = findProgram("zenity");
  gTool = ChooserTool::Zenity;
  if (gToolPath.empty()) {
    gToolPath = findProgram("kdialog");
    gTool = ChooserTool::KDialog;
  }
  if (gToolPath.empty()) gTool = ChooserTool::None;
  return gTool;
}

// Neither tool labels the OK button of its file choosers: zenity refuses --ok-label there (exit
// 255), kdialog applies it to message boxes only and refuses it before 19.12.
std::vector<std::string> folderChooserArgs(ChooserTool tool, const std::string& startFolder,
                                           const char* title) {
  const std::string named = title != nullptr ? title : "";
  if (tool == ChooserTool::Zenity) {
    std::vector<std::string> args = {"zenity", "--file-selection", "--directory",
                                     "--title=" + named};
    // The trailing "/" opens the chooser inside the folder rather than at its parent.
    if (!startFolder.empty()) args.push_back("--filename=" + startFolder + "/");
    return args;
  }
  if (tool == ChooserTool::KDialog) {
    return {"kdialog", "--title", named, "--getexistingdirectory",
            startFolder.empty() ? "." : startFolder};
  }
  return {};
}

std::vector<std::string> fileChooserArgs(ChooserTool tool, const char* extension) {
  const std::string pattern = patternFor(extension);
  if (tool == ChooserTool::Zenity) {
    std::vector<std::string> args = {"zenity", "--file-selection"};
    if (!pattern.empty()) args.push_back("--file-filter=" + pattern);
    return args;
  }
  if (tool == ChooserTool::KDialog) {
    std::vector<std::string> args = {"kdialog", "--getopenfilename", "."};
    if (!pattern.empty()) args.push_back(pattern);
    return args;
  }
  return {};
}

std::vector<std::string> saveChooserArgs(ChooserTool tool, const char* extension,
                                         const char* defaultName) {
  const std::string pattern = patternFor(extension);
  std::string name = defaultName != nullptr ? defaultName : "";
  if (extension != nullptr && extension[0] != '\0') name += std::string(".") + extension;
  if (tool == ChooserTool::Zenity) {
    std::vector<std::string> args = {"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                     "--filename=" + name};
    if (!pattern.empty()) args.push_back("--file-filter=" + pattern);
    return args;
  }
  if (tool == ChooserTool::KDialog) {
    std::vector<std::string> args = {"kdialog", "--getsavefilename", name};
    if (!pattern.empty()) args.push_back(pattern);
    return args;
  }
  return {};
}

void chooseFolder(const std::string& startFolder, const char* title, ChooserDone done) {
  run(folderChooserArgs(gTool, startFolder, title), std::move(done));
}

void chooseFile(const char* extension, ChooserDone done) {
  run(fileChooserArgs(gTool, extension), std::move(done));
}

void chooseSaveFile(const char* extension, const char* defaultName, ChooserDone done) {
  run(saveChooserArgs(gTool, extension, defaultName), std::move(done));
}

bool chooserOpen() {
  return gChooser && gChooser->running();
}

void stopChooser() {
  if (gChooser) gChooser->stop();
}

void installChoosers() {
  const bool found = findChooserTool() != ChooserTool::None;
  setFolderPicker(found ? chooseFolder : nullptr);
  setFilePicker(found ? chooseFile : nullptr);
  setSavePicker(found ? chooseSaveFile : nullptr);
  setMissingChooser(found ? "" : "zenity oder kdialog");
}

} // namespace velto
