// The folder, file and save choosers of the desktop: zenity, or kdialog where zenity is
// missing, with only the options both accept for their file choosers (no button labels).
// A chooser runs beside the program, which draws, serves its queue and answers requests on;
// the window ignores its input meanwhile. One chooser at a time: a request while one is open
// starts nothing. When the tool ends, the hook's handler gets the chosen path from the tool's
// output, "" for a cancelled chooser, or the line naming the tool and why it failed. Without
// either tool the window's chooser hooks stay empty and the window names the missing tools.
// Threading: main thread.
#pragma once

#include <string>
#include <vector>

#include "ui/window.h"

namespace velto {

enum class ChooserTool { None, Zenity, KDialog };

// Looks the tools up through PATH and keeps the one found for the choosers below.
ChooserTool findChooserTool();

// The tool's argument lists (args[0] is the tool's name). An extension that is not plain
// letters and digits limits nothing.
std::vector<std::string> folderChooserArgs(ChooserTool tool, const std::string& startFolder,
                                           const char* title);
std::vector<std::string> fileChooserArgs(ChooserTool tool, const char* extension);
std::vector<std::string> saveChooserArgs(ChooserTool tool, const char* extension,
                                         const char* defaultName);

// The hooks' services, with the tool found last.
void chooseFolder(const std::string& startFolder, const char* title, ChooserDone done);
void chooseFile(const char* extension, ChooserDone done);
void chooseSaveFile(const char* extension, const char* defaultName, ChooserDone done);

// Whether a chooser is open: the window then takes no input.
bool chooserOpen();
// Closes an open chooser without a result (on the way out).
void stopChooser();

// Fills the window's folder, file and save chooser hooks, or empties them without a tool.
void installChoosers();

} // namespace velto
