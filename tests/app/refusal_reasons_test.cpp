// Why a request failed, as the user reads it: the reasons the system gives are said in German,
// here for the login item switched on through the API where its entry cannot be written.
#include "services_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "api/hooks.h"
#include "app/services.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

class RefusalReasons : public ServicesTest {};

TEST_F(RefusalReasons, LoginItemRefusalSaysWhyInGerman) {
  installServices(true);
  const struct {
    const char* what;
    std::function<std::string()> configHome; // made in the way; the value for XDG_CONFIG_HOME
    const char* reason;
  } cases[] = {
      {"the entry's name is taken by a folder",
       [&] {
         fs::create_directories(base + "/c1/autostart/velto.desktop/inside");
         return base + "/c1";
       },
       "ist ein Ordner"},
      {"the configuration folder is a file",
       [&] {
         std::ofstream(base + "/c2") << "x";
         return base + "/c2";
       },
       "ein Teil des Pfads ist kein Ordner"},
      {"a folder name longer than the file system takes",
       [&] { return base + "/" + std::string(300, 'n'); }, "Name zu lang"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("XDG_CONFIG_HOME", c.configHome().c_str(), 1);
    const HttpResponse r = call("POST", "/settings/autostart", "on");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, std::string("{\"error\":\"") + c.reason + "\"}");
  }
}

} // namespace
} // namespace velto::test
