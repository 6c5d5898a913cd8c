/*
 * Checks a command-line parser that writes typed values straight into variables its caller owns.
 * The helper binds an integer, a string and a boolean flag to one options struct, and the table
 * cases parse into a fresh struct so that no value carries over. After a parse the tests read the
 * struct for values and the set itself for leftovers, value positions or an error text.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace qrc {
namespace {

// No defaults are passed at registration, so the ones the usage text prints must come from these
// initialisers; changing one here breaks the usage test and the table below.
struct Opts {
  std::int64_t port = 18770;
  std::string host = "0.0.0.0";
  bool service = false;
};

// The set holds pointers into `o`, so `o` must outlive the returned set: a parse writes through
// them.
FlagSet makeFlags(Opts& o) {
  FlagSet fs("agent");
  fs.Int("port", &o.port, "HTTP/WS listen port");
  fs.String("host", &o.host, "Listen bind address");
  fs.Bool("service", &o.service, "Run as service");
  return fs;
}

TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t port;
    std::string host;
    bool service;
    // Arguments left after flag parsing stops. A lone "-" stops it and stays in the list, while
    // "--" stops it and is dropped.
    std::vector<std::string> rest;
  } cases[] = {
      {{}, 18770, "0.0.0.0", false, {}},
      {{"-port", "20000"}, 20000, "0.0.0.0", false, {}},
      {{"--port=20000"}, 20000, "0.0.0.0", false, {}},
      {{"--port", "0x10"}, 16, "0.0.0.0", false, {}},
      {{"-port=-5"}, -5, "0.0.0.0", false, {}},
      {{"--service"}, 18770, "0.0.0.0", true, {}},
      {{"-service=False"}, 18770, "0.0.0.0", false, {}},
      {{"-service", "false"}, 18770, "0.0.0.0", true, {"false"}},  // booleans take no next arg
      {{"-host", "[::]", "-service=t"}, 18770, "[::]", true, {}},
      {{"-host="}, 18770, "", false, {}},
      {{"x", "-port", "1"}, 18770, "0.0.0.0", false, {"x", "-port", "1"}},
      {{"--", "-port", "1"}, 18770, "0.0.0.0", false, {"-port", "1"}},
      {{"-", "-port", "1"}, 18770, "0.0.0.0", false, {"-", "-port", "1"}},
  };
  for (const auto& c : cases) {
    Opts o;
    auto fs = makeFlags(o);
    ASSERT_EQ(fs.Parse(c.args), FlagSet::Result::kOk) << fs.Error();
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.host, c.host);
    EXPECT_EQ(o.service, c.service);
    EXPECT_EQ(fs.Positional(), c.rest);
  }
}

// Where each value stood, so that start-up can wipe a secret from its own argument memory.
TEST(FlagSet, ValuePlacesPointAtEveryValueGiven) {
  Opts o;
  auto fs = makeFlags(o);
  const std::vector<std::string> args = {"--host=a.b", "-port", "7",          "-service",
                                         "-host",      "c",     "-service=f", "-host="};
  ASSERT_EQ(fs.Parse(args), FlagSet::Result::kOk);
  using P = FlagSet::ValuePlace;
  // Each place is the argument's index and the value's offset in it. In "--host=a.b" the value
  // follows two dashes, four letters and '=', hence {0, 7}; "c" is an argument of its own, hence
  // {5, 0}.
  EXPECT_EQ(fs.ValuePlaces("host"), (std::vector<P>{{0, 7}, {5, 0}, {7, 6}}));
  EXPECT_EQ(fs.ValuePlaces("port"), (std::vector<P>{{2, 0}}));
  EXPECT_EQ(fs.ValuePlaces("service"), (std::vector<P>{{6, 9}}));  // named alone: no value
  EXPECT_EQ(args[0].substr(7), "a.b");
  // Offset 6 equals the length of "-host=": an empty value still has a place, and substr accepts
  // that offset where a larger one would throw.
  EXPECT_EQ(args[7].substr(6), "");
  EXPECT_TRUE(fs.ValuePlaces("nope").empty());
  // A new parse forgets the old places; values past "--" are no flag's.
  ASSERT_EQ(fs.Parse({"--", "-host", "x"}), FlagSet::Result::kOk);
  EXPECT_TRUE(fs.ValuePlaces("host").empty());
}

TEST(FlagSet, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Result want;
  } cases[] = {
      {{"-h"}, FlagSet::Result::kHelp},
      {{"--help"}, FlagSet::Result::kHelp},
      {{"-help"}, FlagSet::Result::kHelp},
      {{"--nope"}, FlagSet::Result::kError},
      {{"-port"}, FlagSet::Result::kError},
      {{"-port", "abc"}, FlagSet::Result::kError},
      {{"-port=99999999999999999999"}, FlagSet::Result::kError},
      {{"-port=1.5"}, FlagSet::Result::kError},
      {{"-service=yes"}, FlagSet::Result::kError},
      {{"---port=1"}, FlagSet::Result::kError},
      {{"-=1"}, FlagSet::Result::kError},
  };
  for (const auto& c : cases) {
    Opts o;
    auto fs = makeFlags(o);
    EXPECT_EQ(fs.Parse(c.args), c.want) << c.args[0];
    // Help is a result of its own, not an error, so a message is demanded just for kError.
    if (c.want == FlagSet::Result::kError) {
      EXPECT_FALSE(fs.Error().empty());
    }
  }
}

TEST(FlagSet, UsageListsEveryFlagWithDefault) {
  Opts o;
  auto fs = makeFlags(o);
  const std::string u = fs.Usage();
  // Substring matches leave the order of the flags open. The boolean's text must end right after
  // its description, so no default may be printed for it.
  EXPECT_NE(u.find("-host string\n    \tListen bind address (default \"0.0.0.0\")"),
            std::string::npos);
  EXPECT_NE(u.find("-port int\n    \tHTTP/WS listen port (default 18770)"), std::string::npos);
  EXPECT_NE(u.find("-service\n    \tRun as service\n"), std::string::npos);
}

}  // namespace
}  // namespace qrc
