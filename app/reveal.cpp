/*
 * Opens each path with its own HelperRun, kept in a list so several openers can be watched at
 * once. Each run removes itself when its child ends and reports a non-zero status to the caller's
 * handler.
 */
#include "app/reveal.h"

#include <list>
#include <memory>

#include "app/child_process.h"
#include "app/helper_run.h"

namespace velto {
namespace {

std::string gOpener;
std::list<std::unique_ptr<HelperRun>> gOpeners;

void forget(const HelperRun* run) {
  gOpeners.remove_if([run](const std::unique_ptr<HelperRun>& r) { return r.get() == run; });
}

} // namespace

void revealPath(const std::string& path, HelperFailed failed) {
  // Without a found opener, or with no path, nothing happens.
  if (gOpener.empty() || path.empty()) return;
  auto run = std::make_unique<HelperRun>();
  HelperRun* self = run.get();
  auto finished = [self, failed](const HelperEnd& end) {
    // Last: forgetting the run destroys it.
    if (end.status != 0 && failed) failed(helperFailedLine("xdg-open", end));
    forget(self);
  };
  if (!run->start(gOpener, {"xdg-open", path}, Detach::Session, false, finished)) {
    if (failed) failed(helperNotStartedLine("xdg-open"));
    return;
  }
  gOpeners.push_back(std::move(run));
}

void installReveal() {
  gOpener = findProgram("xdg-open");
  setRevealHandler(gOpener.empty() ? nullptr : revealPath);
  setMissingOpener(gOpener.empty() ? "xdg-open" : "");
}

void forgetReveals() {
  // Destroying the runs abandons their children, which run on unwatched.
  gOpeners.clear();
}

} // namespace velto
