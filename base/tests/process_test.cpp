#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/tests/fd_test_util.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;

using testing::openDescriptors;

struct ProcInfo {
  pid_t pid, ppid, pgrp;
  char state;
};

std::vector<ProcInfo> allProcesses() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  while (const dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // A process may end between the listing and the read: plain reads, errors skipped (a
    // stream's read would throw).
    std::string s;
    const int fd =
        ::open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    s.assign(buf, static_cast<std::size_t>(n));
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    ProcInfo p{pid, 0, 0, '?'};
    rest >> p.state >> p.ppid >> p.pgrp;
    out.push_back(p);
  }
  ::closedir(d);
  return out;
}

ProcessOptions sh(const std::string& script) {
  return {"sh", {"-c", script}};
}

TEST(Process, ArgumentsEnvironmentDirectoryAndPipes) {
  auto opts = sh("printf '%s|%s|' \"$1\" \"$QRC_X\"; pwd; cat; echo err >&2; exit 3");
  opts.args.push_back("argv0");
  opts.args.push_back("first arg; no shell here");
  opts.env = std::vector<std::string>{"QRC_X=from env", "PATH=/usr/bin:/bin"};
  opts.dir = "/tmp";
  opts.in = opts.out = opts.err = Stdio::kPipe;
  auto started = Process::Start(opts);
  ASSERT_TRUE(started.ok()) << started.message();
  auto p = std::move(started).value();
  ASSERT_EQ(::write(p->Stdin().Get(), "fed\n", 4), 4);
  p->Stdin().Reset();
  std::string out, err;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p->Stdout().Get(), buf, sizeof buf)) > 0) out.append(buf, n);
  while ((n = ::read(p->Stderr().Get(), buf, sizeof buf)) > 0) err.append(buf, n);
  const auto st = p->Wait();
  EXPECT_EQ(out, "first arg; no shell here|from env|/tmp\nfed\n");
  EXPECT_EQ(err, "err\n");
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 3);
}

// The local token reaches no child: not from the agent's environment, not from an explicit
// one. Names that merely start the same pass.
TEST(Process, LocalTokenIsNeverPassedOn) {
  ::setenv(kLocalTokenEnv, "secret-token-1", 1);
  ::setenv("QUELVOR_REMOTE_TOKEN_HINT", "kept", 1);
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> env;
  } cases[] = {
      {"inherited", std::nullopt},
      {"explicit", std::vector<std::string>{"PATH=/usr/bin:/bin", "QUELVOR_REMOTE_TOKEN",
                                            "QUELVOR_REMOTE_TOKEN=secret-token-1",
                                            "QUELVOR_REMOTE_TOKEN_HINT=kept"}},
  };
  for (const auto& c : cases) {
    auto opts = sh("env; echo \"[${QUELVOR_REMOTE_TOKEN-unset}]\"");
    opts.env = c.env;
    const auto r = RunCapture(opts, 10s);
    ASSERT_TRUE(r.Ok()) << c.name << " " << r.Failure();
    EXPECT_EQ(r.out.find("secret-token-1"), std::string::npos) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find("[unset]"), std::string::npos) << c.name;
    EXPECT_NE(r.out.find("QUELVOR_REMOTE_TOKEN_HINT=kept"), std::string::npos) << c.name;
  }
  ::unsetenv(kLocalTokenEnv);
  ::unsetenv("QUELVOR_REMOTE_TOKEN_HINT");
}

TEST(Process, MissingProgramIsAnErrorNotACrash) {
  const auto started = Process::Start({"qrc-no-such-tool"});
  EXPECT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "exec: \"qrc-no-such-tool\": executable file not found in $PATH");
  EXPECT_EQ(LookPath("qrc-no-such-tool"), "");
  EXPECT_EQ(LookPath("sh").back(), 'h');
  auto r = RunCapture({"qrc-no-such-tool"});
  EXPECT_FALSE(r.Ok());
  EXPECT_FALSE(r.start.ok());
  EXPECT_EQ(r.Failure(), started.message());
}

TEST(Process, ChildGetsNoExtraDescriptorAndACleanSignalState) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  // No pipeline, and the mask read by the program itself: the shell holds pipe descriptors and
  // blocks signals while it forks, which a listing or a read of its own status could catch.
  auto r = RunCapture(
      sh("for n in $(seq 0 64); do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; "
         "exec grep SigBlk /proc/self/status"));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaky);
  ASSERT_TRUE(r.Ok()) << r.Failure();
  EXPECT_EQ(r.out.substr(0, r.out.find('S')), "0 1 2 ");
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
}

TEST(Process, TimeoutAndCancellationKill) {
  const auto start = std::chrono::steady_clock::now();
  auto r = RunCapture(sh("echo partial; exec sleep 30"), 200ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.status.signal, SIGKILL);

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  r = RunCapture(sh("exec sleep 30"), 30s, stop.get_token());
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.Ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// True once no process of `pid`'s is left but a zombie (orphans are reaped by init, which
// may lag).
bool goneWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    bool alive = false;
    for (const auto& q : allProcesses()) alive |= q.pid == pid && q.state != 'Z';
    if (!alive) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Each script prints the pid of a process it started in the background first, then misbehaves.
TEST(RunCapture, DeadlineKillsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"waits on a child", "sleep 30 & echo $!; wait"},
      {"closes its output, then hangs", "sleep 30 >/dev/null & echo $!; exec >&-; wait"},
      {"ignores SIGTERM", "trap '' TERM; sleep 30 & echo $!; wait"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = RunCapture(sh(c.script), 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    EXPECT_TRUE(r.timedOut) << c.name;
    EXPECT_FALSE(r.Ok()) << c.name;
    EXPECT_EQ(r.Failure(), "timed out") << c.name;
    EXPECT_EQ(r.status.signal, SIGKILL) << c.name;
    const pid_t grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 0) << c.name << ": " << r.out;
    EXPECT_TRUE(goneWithin(grandchild, 2s)) << c.name << ": " << grandchild << " survived";
  }
}

TEST(RunCapture, EveryRunHasADeadlineByDefault) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = RunCapture(sh("exec sleep 60"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_GE(took, kCaptureDeadline - 100ms);
  EXPECT_LT(took, kCaptureDeadline + 3s);
}

TEST(RunCapture, OutputIsCapped) {
  struct Case {
    const char* script;
    std::size_t limit;
    bool overflow;
  } cases[] = {
      {"head -c 1000 /dev/zero", 1000, false},
      {"head -c 1001 /dev/zero", 1000, true},
      {"head -c 5000000 /dev/zero", kCaptureOutputLimit, true},
      {"exec yes", kCaptureOutputLimit, true},  // for ever, as fast as it can
      {"head -c 100000 /dev/zero; exec sleep 30", 1000,
       true},  // stops at the cap, not the deadline
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = RunCapture(sh(c.script), 20s, {}, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.script;
    EXPECT_EQ(r.overflowed, c.overflow) << c.script;
    EXPECT_EQ(r.Ok(), !c.overflow) << c.script;
    EXPECT_EQ(r.out.size(), c.overflow ? c.limit : 1000) << c.script;
    if (c.overflow) {
      EXPECT_EQ(r.Failure(), "output too large");
    }
  }
  // The default applies to a caller that names none.
  const auto r = RunCapture(sh("head -c 5000000 /dev/zero"));
  EXPECT_TRUE(r.overflowed);
  EXPECT_EQ(r.out.size(), kCaptureOutputLimit);
}

TEST(RunCapture, FailureTexts) {
  EXPECT_EQ(RunCapture(sh("exit 0")).Failure(), "");
  EXPECT_EQ(RunCapture(sh("exit 3")).Failure(), "exit status 3");
  EXPECT_EQ(RunCapture(sh("kill -TERM $$")).Failure(), "signal: 15");
  EXPECT_EQ(RunCapture({"qrc-no-such-tool"}).Failure(),
            "exec: \"qrc-no-such-tool\": executable file not found in $PATH");
}

// StopAllCaptures latches for the rest of the process, so it runs in a process of its own.
TEST(RunCaptureDeathTest, StopAllCapturesEndsRunningAndLaterRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> done{false};
        CaptureResult running;
        std::thread t([&] {
          running = RunCapture(sh("sleep 30 & wait"), 30s);
          done = true;
        });
        // The child leads its own group; wait until it has started its own child.
        const pid_t self = ::getpid();
        pid_t group = 0;
        bool forked = false;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!forked && std::chrono::steady_clock::now() < deadline) {
          const auto all = allProcesses();
          for (const auto& q : all) {
            if (q.ppid == self) group = q.pid;
          }
          for (const auto& q : all) forked |= group > 0 && q.ppid == group;
          if (!forked) std::this_thread::sleep_for(10ms);
        }
        const auto start = std::chrono::steady_clock::now();
        StopAllCaptures();
        t.join();
        const bool prompt = std::chrono::steady_clock::now() - start < 2s;
        bool groupGone = false;
        for (int i = 0; i < 200 && !groupGone; ++i) {
          groupGone = true;
          for (const auto& q : allProcesses()) groupGone &= !(q.pgrp == group && q.state != 'Z');
          if (!groupGone) std::this_thread::sleep_for(10ms);
        }
        const auto later = RunCapture(sh("echo late"));
        std::fprintf(stderr, "forked=%d prompt=%d gone=%d cancelled=%d later=%d\n", forked, prompt,
                     groupGone, running.cancelled, later.cancelled);
        const bool ok = forked && done && prompt && groupGone && running.cancelled &&
                        !running.Ok() && later.cancelled && later.out.empty() && !later.Ok();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The parent-death signal belongs to the thread that forked: children started from a short
// task (a request, a capture attempt) must not die when that task ends.
TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<Process> p;
  std::thread([&p] {
    auto started = Process::Start(sh("exec sleep 30"));
    if (started.ok()) p = std::move(started).value();
  }).join();
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(p->Running());
  EXPECT_EQ(p->Kill().signal, SIGKILL);
}

bool alive(pid_t pid) {
  for (const auto& q : allProcesses()) {
    if (q.pid == pid) return q.state != 'Z';
  }
  return false;
}

// Starts a tool and a helper (the helper from a thread that ends at once), waits until both
// wrote their pids, and dies without any clean-up.
[[noreturn]] void startChildrenAndDie(const std::string& pids, const std::string& seen) {
  auto tool = Process::Start(sh("echo $$ >> " + pids + "; exec sleep 30"));
  auto helperOpts = sh("trap 'echo TERM > " + seen + "; exit 0' TERM; echo $$ >> " + pids +
                       "; while :; do sleep 0.05; done");
  helperOpts.ownGroup = true;
  helperOpts.deathSignal = SIGTERM;
  std::unique_ptr<Process> helper;
  std::thread([&] {
    if (auto started = Process::Start(helperOpts); started.ok())
      helper = std::move(started).value();
  }).join();
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(pids);
    std::string a, b;
    if (in >> a >> b) break;
    std::this_thread::sleep_for(10ms);
  }
  ::raise(SIGKILL);
  std::abort();
}

// An agent killed outright takes its children along: a tool with SIGKILL, a helper with its
// death signal (here SIGTERM, which the shell's trap reports before it ends).
TEST(ProcessDeathTest, ChildrenDieWhenTheAgentIsKilledOutright) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a fresh process: it finds the directory made here.
  std::string dir;
  if (const char* d = std::getenv("QRC_PDEATH_TEST_DIR")) {
    dir = d;
  } else {
    char tmpl[] = "/tmp/qrc-pdeath-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
    ::setenv("QRC_PDEATH_TEST_DIR", tmpl, 1);
  }
  const std::string pids = dir + "/pids", seen = dir + "/seen";
  EXPECT_EXIT(startChildrenAndDie(pids, seen),
      ::testing::KilledBySignal(SIGKILL), "");
  std::vector<pid_t> started;
  {
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) started.push_back(pid);
  }
  ASSERT_EQ(started.size(), 2u);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !alive(started[0]) && !alive(started[1]);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  for (pid_t pid : started) {
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
  std::ifstream in(seen);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "TERM");
  std::remove(pids.c_str());
  std::remove(seen.c_str());
  ::rmdir(dir.c_str());
  ::unsetenv("QRC_PDEATH_TEST_DIR");
}

TEST(Process, StopReachesTheWholeGroupEvenWhenSIGTERMIsIgnored) {
  auto opts = sh("trap '' TERM; sleep 60 & sleep 60 & wait");
  opts.ownGroup = true;
  opts.stopGrace = 100ms;
  auto pStarted = Process::Start(opts);
  ASSERT_TRUE(pStarted.ok()) << pStarted.message();
  auto p = std::move(pStarted).value();
  std::this_thread::sleep_for(100ms);  // let it fork
  const pid_t group = p->Pid();
  const auto st = p->Stop();
  EXPECT_EQ(st.signal, SIGKILL);
  for (int i = 0; i < 100; ++i) {
    bool alive = false;
    for (const auto& q : allProcesses()) alive |= q.pgrp == group && q.state != 'Z';
    if (!alive) break;
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& q : allProcesses()) EXPECT_FALSE(q.pgrp == group && q.state != 'Z') << q.pid;
}

// The child ends at SIGTERM at once; a member of its group ignores it and keeps the child's
// standard error open. Stop still kills it: the group is signalled before the child is reaped.
TEST(Process, StopKillsTheGroupAfterAChildThatEndsAtOnce) {
  auto opts = sh("(trap '' TERM; exec sleep 60) & exec sleep 60");
  opts.ownGroup = true;
  opts.err = Stdio::kPipe;
  opts.stopGrace = 2s;
  auto pStarted = Process::Start(opts);
  ASSERT_TRUE(pStarted.ok()) << pStarted.message();
  auto p = std::move(pStarted).value();
  std::this_thread::sleep_for(150ms);  // let it fork
  const auto started = std::chrono::steady_clock::now();
  const auto st = p->Stop();
  EXPECT_EQ(st.signal, SIGTERM);
  // The pipe ends once every writer is gone: the group member is.
  pollfd pf{p->Stderr().Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 1000), 1);
  char c;
  EXPECT_EQ(::read(p->Stderr().Get(), &c, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(Process, EndedWithinDoesNotReap) {
  auto pStarted = Process::Start(sh("exit 3"));
  ASSERT_TRUE(pStarted.ok()) << pStarted.message();
  auto p = std::move(pStarted).value();
  EXPECT_TRUE(p->EndedWithin(5s));
  EXPECT_TRUE(p->EndedWithin(0ms));
  EXPECT_EQ(p->Wait().code, 3);
  auto qStarted = Process::Start(sh("sleep 60"));
  ASSERT_TRUE(qStarted.ok()) << qStarted.message();
  auto q = std::move(qStarted).value();
  EXPECT_FALSE(q->EndedWithin(50ms));
}

// Hundreds of children started and cancelled from several threads: plain ones, ones that
// ignore SIGTERM, ones that fork grandchildren into their group, ones that end by themselves.
TEST(Process, StressLeavesNoChildGrandchildZombieOrDescriptor) {
  const int fdsBefore = openDescriptors();
  const char* scripts[] = {
      "exec sleep 30",
      "trap '' TERM; sleep 30",
      "sleep 30 & sleep 30 & wait",
      "trap '' TERM; (trap '' TERM; sleep 30) & wait",
      "exit 0",
  };
  std::mutex mu;
  std::set<pid_t> groups;
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto opts = sh(scripts[(t + i) % 5]);
        opts.ownGroup = true;
        opts.stopGrace = 20ms;
        opts.out = Stdio::kPipe;
        auto pStarted = Process::Start(opts);
        ASSERT_TRUE(pStarted.ok()) << pStarted.message();
        auto p = std::move(pStarted).value();
        ++started;
        {
          std::lock_guard lk(mu);
          groups.insert(p->Pid());
        }
        std::stop_source stop;
        p->StopOn(stop.get_token(), /*graceful=*/i % 2 == 0);
        if (i % 3 == 0) std::this_thread::sleep_for(5ms);
        stop.request_stop();
        EXPECT_FALSE(p->Running());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(started.load(), 300);
  EXPECT_EQ(openDescriptors(), fdsBefore);

  // Our own children are all reaped at once; orphaned grandchildren were killed with their
  // group and are left to init to reap, which may lag: give it a moment.
  const pid_t self = ::getpid();
  bool clean = false;
  for (int i = 0; i < 250 && !clean; ++i) {
    clean = true;
    for (const auto& q : allProcesses()) {
      if (q.ppid == self || (groups.count(q.pgrp) && q.state != 'Z')) clean = false;
    }
    if (!clean) std::this_thread::sleep_for(20ms);
  }
  for (const auto& q : allProcesses()) {
    EXPECT_NE(q.ppid, self) << "child left: " << q.pid << " state " << q.state;
    EXPECT_FALSE(groups.count(q.pgrp) && q.state != 'Z') << "group member alive: " << q.pid;
  }
}

}  // namespace
}  // namespace qrc

namespace qrc {
namespace {

// A child that reads everything gets it all; one that never reads holds the writer no longer
// than the wait (the pipe fills, then the write gives up).
TEST(WriteAllWithin, DeliversToAReaderAndGivesUpOnAChildThatStopsReading) {
  for (const bool reads : {true, false}) {
    ProcessOptions o;
    o.program = "sh";
    o.args = {"-c", reads ? "wc -c" : "sleep 30"};
    o.in = Stdio::kPipe;
    o.out = Stdio::kPipe;
    auto pStarted = Process::Start(o);
    ASSERT_TRUE(pStarted.ok()) << pStarted.message();
    auto p = std::move(pStarted).value();
    const int fd = p->Stdin().Get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string data(1 << 20, 'x');  // far more than a pipe holds
    const auto at = std::chrono::steady_clock::now();
    EXPECT_EQ(WriteAllWithin(fd, data, std::chrono::milliseconds(reads ? 10000 : 200)), reads);
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(reads ? 10 : 2));
    p->Stdin().Reset();
    if (reads) {
      char buf[64] = {};
      const ssize_t n = ::read(p->Stdout().Get(), buf, sizeof buf - 1);
      EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "1048576\n");
    }
    p->Kill();
  }
}

}  // namespace
}  // namespace qrc
