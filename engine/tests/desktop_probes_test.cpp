#include "engine/desktop_probes.h"

#include <gtest/gtest.h>

#include "engine/tests/fake_tools.h"

namespace qrc {
namespace {

using testing::ScopedEnv;

TEST(IsWaylandSession, Table) {
  struct Case {
    std::optional<std::string> waylandDisplay, sessionType;
    bool want;
  } cases[] = {
      {"wayland-0", std::nullopt, true},
      {"   ", std::nullopt, false},
      {std::nullopt, "Wayland ", true},
      {std::nullopt, "x11", false},
      {"", "tty", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnv a("WAYLAND_DISPLAY", c.waylandDisplay);
    ScopedEnv b("XDG_SESSION_TYPE", c.sessionType);
    EXPECT_EQ(isWaylandSession(), c.want)
        << c.waylandDisplay.value_or("<unset>") << " " << c.sessionType.value_or("<unset>");
  }
}

TEST(FindSystemPython3, PreferredThenPath) {
  testing::FakeTools tools(/*keepPath=*/false);
  EXPECT_EQ(findSystemPython3("/nonexistent/python3"), "");
  tools.Add("python3", "");
  EXPECT_EQ(findSystemPython3("/nonexistent/python3"), tools.Dir() + "/python3");
  EXPECT_EQ(findSystemPython3(tools.Dir() + "/python3"), tools.Dir() + "/python3");
}

TEST(CleanLinuxHelperEnv, DropsBundleVariablesOnly) {
  const std::vector<std::string> env = {"HOME=/root",
                                        "PYTHONPATH=/opt/x",
                                        "LD_LIBRARY_PATH=/tmp/_MEI1234",
                                        "PYTHONHOME=/opt/py",
                                        "LD_LIBRARY_PATH_ORIG=/usr/lib",
                                        "DISPLAY=:0",
                                        "XPYTHONPATH=kept"};
  EXPECT_EQ(cleanLinuxHelperEnv(env),
            (std::vector<std::string>{"HOME=/root", "DISPLAY=:0", "XPYTHONPATH=kept"}));
  EXPECT_EQ(cleanLinuxHelperEnv({"LD_LIBRARY_PATH=/usr/local/lib"}),
            std::vector<std::string>{"LD_LIBRARY_PATH=/usr/local/lib"});
}

}  // namespace
}  // namespace qrc
