// Opening a path on the desktop through xdg-open: a folder in the file manager, a file with its
// default application. Not waited for: xdg-open may run as long as what it opened, which
// outlives the program. Watched meanwhile, so that an xdg-open that fails (no method for the
// path, no file manager) says why in the window. Threading: main thread.
#pragma once

#include <string>

#include "ui/window.h"

namespace velto {

// The reveal hook's service.
void revealPath(const std::string& path, HelperFailed failed);
// Fills the window's reveal hook, or empties it where xdg-open is missing.
void installReveal();
// Stops watching the openers still running and lets them run on (on the way out).
void forgetReveals();

} // namespace velto
