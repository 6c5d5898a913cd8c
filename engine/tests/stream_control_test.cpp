/*
 * Checks the way stream requests travel from the threads that make them to the process that obeys
 * them. StreamControl collects key and rate requests and signals a descriptor until Take() hands
 * them over; CommandPacer turns taken requests into text lines, at most one batch per gap;
 * WriteStreamCommand puts a line into a pipe without waiting. Rates are clamped when a request or
 * line is made, while the line check refuses what is out of range.
 */
#include "engine/stream_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

namespace qrc {
namespace {

using namespace std::chrono_literals;

// A timeout of 0 looks without waiting. Comparing with 1 keeps both "nothing there" (0) and an
// error (-1) from counting as readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(StreamControl, RequestsWakeThePathAndAreTakenOnce) {
  StreamControl c;
  ASSERT_GE(c.WakeFd(), 0);
  EXPECT_FALSE(readable(c.WakeFd()));
  EXPECT_TRUE(c.Take().Empty());
  c.RequestKey();
  c.SetRate({5200, 0});
  c.SetRate({1, 500});  // the newest wins, clamped
  EXPECT_TRUE(readable(c.WakeFd()));
  const auto r = c.Take();
  EXPECT_TRUE(r.key);
  ASSERT_TRUE(r.rate);
  EXPECT_EQ(r.rate->kbps, kMinRateKbps);
  EXPECT_EQ(r.rate->fps, 120);
  // Take() has to clear the signal along with the requests, or a loop polling the descriptor would
  // wake again at once with nothing to do.
  EXPECT_FALSE(readable(c.WakeFd()));
  EXPECT_TRUE(c.Take().Empty());
  // From other threads at once: nothing lost, nothing torn.
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) c.RequestKey();
  });
  std::thread b([&] {
    for (int i = 0; i < 1000; ++i) c.SetRate({1000 + i, 30});
  });
  a.join();
  b.join();
  const auto last = c.Take();
  EXPECT_TRUE(last.key);
  // The last rate set is 1000 + 999. Nothing is taken while the threads run, so their 2000
  // requests end as one key flag and one rate.
  EXPECT_EQ(last.rate->kbps, 1999);
}

// A frame rate of 0 is a value of its own and stays 0, and negatives become 0; a positive one is
// brought into 15 to 120, so 10 becomes 15.
TEST(StreamControl, RateTargetsAreClamped) {
  struct Case {
    RateTarget in, out;
  } cases[] = {{{5200, 0}, {5200, 0}},        {{-5, -1}, {kMinRateKbps, 0}},
               {{1 << 30, 10}, {80000, 15}},  {{99, 121}, {100, 120}},
               {{INT64_MAX, INT64_MAX}, {80000, 120}}, {{INT64_MIN, INT64_MIN}, {100, 0}}};
  for (const auto& c : cases) {
    const RateTarget got = clampRateTarget(c.in);
    EXPECT_EQ(got.kbps, c.out.kbps) << c.in.kbps;
    EXPECT_EQ(got.fps, c.out.fps) << c.in.fps;
  }
}

TEST(StreamCommandLine, StrictAlphabet) {
  EXPECT_EQ(keyCommandLine(), "key");
  EXPECT_EQ(rateCommandLine({5200, 0}), "rate 5200 0");
  EXPECT_EQ(rateCommandLine({INT64_MAX, -7}), "rate 80000 0");
  for (std::string_view ok : {"key", "rate 100 0", "rate 80000 120", "rate 5200 15"}) {
    EXPECT_TRUE(isStreamCommandLine(ok)) << ok;
  }
  // The length is given for "key\0" because a string_view made from the bare literal would stop at
  // the NUL and equal the valid "key".
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "key ", " key", "KEY", "key\n", "rate", "rate 5200", "rate 5200 30 1", "rate  5200 30",
        "rate -5200 30", "rate 99 0", "rate 80001 0", "rate 5200 14", "rate 5200 121",
        "rate 1000000 0", "rate 5200 30\n", "rate 5200\t30", "rate 0x10 30", "M 0.5 0.5",
        std::string_view("key\0", 4), "rate 5200 3\x7f"}) {
    EXPECT_FALSE(isStreamCommandLine(bad)) << bad;
  }
}

TEST(StreamCommandLine, WrittenWholeOrDroppedWhole) {
  int fds[2];
  // Non-blocking ends matter to the test itself: the loops that fill and drain the pipe stop when
  // a call fails instead of waiting.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  EXPECT_FALSE(WriteStreamCommand(fds[1], "rm -rf /"));
  EXPECT_FALSE(WriteStreamCommand(-1, "key"));
  ASSERT_TRUE(WriteStreamCommand(fds[1], "rate 5200 30"));
  char buf[64];
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(::read(fds[0], buf, sizeof buf))),
            "rate 5200 30\n");
  // A full pipe: the line is dropped, not cut and not waited for.
  const std::string filler(4096, 'x');
  while (::write(fds[1], filler.data(), filler.size()) > 0) {
  }
  // A write of up to PIPE_BUF bytes goes in whole or not at all, so the 4096-byte writes can stop
  // with some room left. Single bytes use up that rest.
  while (::write(fds[1], "x", 1) > 0) {
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WriteStreamCommand(fds[1], "rate 5200 30"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  // Drained: nothing of the dropped line is in it.
  std::string all;
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(all.find("rate"), std::string::npos);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The time is an argument of Lines(), so the test steps through seconds without sleeping.
TEST(CommandPacer, OneBatchPerGapTheNewestRateThenAHeldKey) {
  using Clock = CommandPacer::Clock;
  CommandPacer p(1000ms);
  const Clock::time_point t0{std::chrono::seconds(100)};
  StreamControl::Requests key{true, std::nullopt};
  StreamControl::Requests none{};
  EXPECT_TRUE(p.Lines(none, t0).empty());
  EXPECT_FALSE(p.Due());
  EXPECT_EQ(p.Lines(key, t0), std::vector<std::string>{"key"});
  EXPECT_TRUE(p.Lines(key, t0 + 10ms).empty());  // held
  EXPECT_EQ(p.Due(), t0 + 1000ms);
  EXPECT_TRUE(p.Lines({false, RateTarget{3000, 0}}, t0 + 20ms).empty());
  EXPECT_TRUE(p.Lines({false, RateTarget{2000, 20}}, t0 + 30ms).empty());
  EXPECT_TRUE(p.Lines(none, t0 + 999ms).empty());
  // The rate of 3000 was replaced by 2000 while held, and the key held since 10 ms goes out after
  // it in the same batch.
  EXPECT_EQ(p.Lines(none, t0 + 1000ms), (std::vector<std::string>{"rate 2000 20", "key"}));
  EXPECT_FALSE(p.Due());
  // The gap runs from the last batch, sent at 1000 ms, so a request at 1100 ms waits until 2000
  // ms.
  EXPECT_TRUE(p.Lines({false, RateTarget{1500, 0}}, t0 + 1100ms).empty());
  EXPECT_EQ(p.Lines(none, t0 + 2000ms), std::vector<std::string>{"rate 1500 0"});  // no key held
  EXPECT_EQ(p.Lines(key, t0 + 3000ms), std::vector<std::string>{"key"});
  // A burst: one line now, one more when the gap has passed, none after.
  int sent = 0;
  // The calls fall between 3000 and 3099 ms, inside the gap opened by the key just sent, and the
  // hundred requests merge into one held key.
  for (int i = 0; i < 100; ++i) sent += static_cast<int>(p.Lines(key, t0 + 3000ms + i * 1ms).size());
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(p.Lines(none, t0 + 4000ms).size(), 1u);
  EXPECT_TRUE(p.Lines(none, t0 + 9000ms).empty());
}

}  // namespace
}  // namespace qrc
