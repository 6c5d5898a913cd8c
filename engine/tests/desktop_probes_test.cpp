/*
 * Runs the desktop probes against surroundings that each test builds for itself: session
 * variables, a directory of fake tools, or a bus socket in a temporary directory. The two
 * environment filters take a list of NAME=value strings and return a new one. Their results are
 * compared as whole lists or by the last entry, so the order of entries matters too.
 */
#include "engine/desktop_probes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "engine/tests/fake_tools.h"

namespace qrc {
namespace {

using testing::ScopedEnv;

// A blank display name counts as unset, and the session type matches despite case and a trailing
// space: "Wayland " gives true.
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
    // Both variables are set for every row, since a value left from the desktop running the tests
    // could change the answer.
    ScopedEnv a("WAYLAND_DISPLAY", c.waylandDisplay);
    ScopedEnv b("XDG_SESSION_TYPE", c.sessionType);
    EXPECT_EQ(IsWaylandSession(), c.want)
        << c.waylandDisplay.value_or("<unset>") << " " << c.sessionType.value_or("<unset>");
  }
}

TEST(FindSystemPython3, PreferredThenPath) {
  // Without the real PATH, a python3 installed on the machine cannot satisfy the first lookup,
  // which expects an empty result.
  testing::FakeTools tools(/*keepPath=*/false);
  EXPECT_EQ(FindSystemPython3("/nonexistent/python3"), "");
  tools.Add("python3", "");
  EXPECT_EQ(FindSystemPython3("/nonexistent/python3"), tools.Dir() + "/python3");
  EXPECT_EQ(FindSystemPython3(tools.Dir() + "/python3"), tools.Dir() + "/python3");
}

TEST(CleanLinuxHelperEnv, DropsBundleVariablesOnly) {
  // XPYTHONPATH has to survive, so names are matched whole and not as a substring.
  const std::vector<std::string> env = {"HOME=/root",
                                        "PYTHONPATH=/opt/x",
                                        "LD_LIBRARY_PATH=/tmp/_MEI1234",
                                        "PYTHONHOME=/opt/py",
                                        "LD_LIBRARY_PATH_ORIG=/usr/lib",
                                        "DISPLAY=:0",
                                        "XPYTHONPATH=kept"};
  EXPECT_EQ(cleanLinuxHelperEnv(env),
            (std::vector<std::string>{"HOME=/root", "DISPLAY=:0", "XPYTHONPATH=kept"}));
  // LD_LIBRARY_PATH alone, with an ordinary directory, is the user's own setting and stays.
  EXPECT_EQ(cleanLinuxHelperEnv({"LD_LIBRARY_PATH=/usr/local/lib"}),
            std::vector<std::string>{"LD_LIBRARY_PATH=/usr/local/lib"});
}

TEST(withoutBusAutolaunch, TheDesktopsBusElseTheRuntimeBusElseNone) {
  char tmpl[] = "/tmp/qrc-bus-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::string dir = std::string(tmpl) + "/run time";  // a byte to escape
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string dirEscaped = std::string(tmpl) + "/run%20time";
  const std::vector<std::string> base = {"HOME=/root", "XDG_RUNTIME_DIR=" + dir};
  // No bus listens there yet: none at all, rather than one started for the helper.
  auto env = withoutBusAutolaunch(base);
  EXPECT_EQ(env.back(), "DBUS_SESSION_BUS_ADDRESS=disabled:");
  EXPECT_EQ(withoutBusAutolaunch({"HOME=/root"}).back(), "DBUS_SESSION_BUS_ADDRESS=disabled:");
  // A socket named bus: the session's bus, as the libraries would have found it themselves.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir + "/bus";
  // The extra byte copies the terminating null; the path is 32 characters, well within sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Binding creates the socket file, and listen is not called: the probe has to accept the socket
  // by its presence.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  env = withoutBusAutolaunch(base);
  EXPECT_EQ(env.size(), base.size() + 1);
  // Only the space is escaped, as %20; the slashes stay as they are.
  EXPECT_EQ(env.back(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dirEscaped + "/bus");
  // The desktop's own address is kept as it is.
  const std::vector<std::string> given = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/x", "HOME=/h"};
  EXPECT_EQ(withoutBusAutolaunch(given), given);
  ::close(s);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace qrc
