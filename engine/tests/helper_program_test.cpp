#include "engine/helper_program.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace qrc {
extern const std::string_view kFixtureHelper;

namespace {

TEST(HelperProgram, EmbeddedTextRunsWithItsModulesArgumentsAndCleanEnvironment) {
  ::setenv("PYTHONPATH", "/nonexistent/bundle", 1);
  ProcessOptions opts;
  // Arguments that a shell or a line protocol would split reach the helper whole.
  const Status made = HelperProcessOptions(kFixtureHelper, {"a b", "two\nlines", "-c"}, opts);
  ASSERT_TRUE(made.ok()) << made.message();
  ::unsetenv("PYTHONPATH");
  const CaptureResult r = RunCapture(opts);
  ASSERT_TRUE(r.Ok()) << r.Failure();
  EXPECT_EQ(r.out,
            "hello a b|two\nlines|-c from greeting in greeting.py\n"
            "PYTHONPATH=<unset>\n");
}

}  // namespace
}  // namespace qrc
