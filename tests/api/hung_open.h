// A file system that does not answer, for the suites of this program: while a path hangs,
// every open() of it in this process waits, O_NONBLOCK or not, as an open on a hard-mounted
// share whose server is gone does. Linking the file interposes open and open64.
#pragma once

#include <string>

namespace velto::test {

// From now on opens of `path` wait until releaseHungPath, or fail with EIO after 20 s so that a
// suite that never lets go ends all the same.
void hangPath(const std::string& path);
// Lets the waiting opens and every later one through.
void releaseHungPath();
// How many opens of the hung path wait now.
int hungOpens();

// Hangs the path for its scope; lets it go however the scope ends.
class HungPath {
public:
  explicit HungPath(const std::string& path) { hangPath(path); }
  ~HungPath() { releaseHungPath(); }
  HungPath(const HungPath&) = delete;
  HungPath& operator=(const HungPath&) = delete;
};

} // namespace velto::test
