#include "service/process_info.h"

#include <gtest/gtest.h>

namespace qrc {
namespace {

TEST(UDPPortRule, Table) {
  struct Case {
    long long port, udpPort;
    int want;
  } cases[] = {
      {18770, 0, 18769},
      {20000, 0, 19999},
      {20000, 5000, 5000},
      {1, 0, 18769},
      {2, 0, 1},
      {0, 0, 18769},
      {20000, -3, 19999},
      {-5, 0, 18769},
      // Past the port range: any port rather than one wrapped round (found by fuzzing).
      {18770, 4294967295LL, 0},
      {18770, 4294967296LL + 18769, 0},
      {18770, 65536, 0},
      {18770, 65535, 65535},
      {65537, 0, 0},
      {4294967297LL, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(UDPPortFor(c.port, c.udpPort), c.want) << c.port;
}

}  // namespace
}  // namespace qrc
