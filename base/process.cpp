#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
// glibc 2.36's header lacks the C++ linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;

namespace qrc {
namespace {

ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// An entry of the agent's secrets, "NAME=value" (or a bare "NAME").
bool isWithheld(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return name == kLocalTokenEnv;
}

// What the child does between fork and exec, prepared in full by the parent: the child may
// only make system calls (it shares the parent's memory until it execs).
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};  // the descriptor to give as 0, 1, 2; -1 /dev/null; -2 inherit
  const char* dir = nullptr;
  bool ownGroup = false;
  bool dieWithParent = false;
  int deathSignal = SIGKILL;
  pid_t parent = 0;
  int error = 0;  // errno of the step that failed, set by the child
  int errFd = -1;  // where a forked child (one that does not share our memory) reports it
};

// A step of the child failed: say which errno, and end.
[[noreturn]] __attribute__((no_sanitize_address)) void childFail(ChildPlan* c, int err) {
  c->error = err;
  if (c->errFd >= 0) {
    while (::write(c->errFd, &err, sizeof err) < 0 && errno == EINTR) {
    }
  }
  ::_exit(127);
}

// The child: signals back to their defaults (handlers go at exec anyway, ignored ones would
// stay), the parent-death signal, its group, its three descriptors and no other, its
// directory, an empty signal mask, exec. Not instrumented: it runs on a stack of its own in
// the parent's memory.
__attribute__((no_sanitize_address)) int childMain(void* arg) {
  auto* c = static_cast<ChildPlan*>(arg);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // some refuse: fine
  if (c->dieWithParent) {
    // The signal comes when the thread that forked us ends: the spawner, which lives as long
    // as the process. If the process already died before this line, nothing would come.
    if (::prctl(PR_SET_PDEATHSIG, c->deathSignal) != 0 || ::getppid() != c->parent) {
      childFail(c, ECHILD);
    }
  }
  if (c->ownGroup && ::setpgid(0, 0) != 0) {
    childFail(c, errno);
  }
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = c->stdio[i];
    if (fds[i] == -1) {
      fds[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fds[i] < 0) {
        childFail(c, errno);
      }
    }
    // Out of the way of the numbers still to be filled.
    if (fds[i] >= 0 && fds[i] < 3 && fds[i] != i) fds[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] == -2) continue;
    const int r = fds[i] == i ? ::fcntl(i, F_SETFD, 0) : ::dup2(fds[i], i);
    if (r < 0) {
      childFail(c, errno);
    }
  }
  // Every other descriptor goes, but the error report's (closed by a successful exec).
  const unsigned keep = c->errFd >= 3 ? static_cast<unsigned>(c->errFd) : ~0U;
  const bool closed =
      keep == ~0U ? ::syscall(SYS_close_range, 3U, ~0U, 0U) == 0
                  : (keep == 3 || ::syscall(SYS_close_range, 3U, keep - 1, 0U) == 0) &&
                        ::syscall(SYS_close_range, keep + 1, ~0U, 0U) == 0;
  if (!closed) {
    rlimit lim{};
    const long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 1048576
                         ? static_cast<long>(lim.rlim_cur)
                         : 1048576;
    for (long fd = 3; fd < top; ++fd) {
      if (fd != static_cast<long>(keep)) ::close(static_cast<int>(fd));
    }
  }
  if (c->dir && ::chdir(c->dir) != 0) {
    childFail(c, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(c->path, c->argv, c->envp);
  childFail(c, errno);
}

// Forks and execs `plan` on the calling thread; the pid, or -1 with `plan.error` set.
pid_t spawnChild(ChildPlan& plan) {
  // The child runs on this stack while we wait (vfork): one spawn at a time per caller of
  // this function, and the spawner is the only regular one.
  constexpr std::size_t kStack = 64 * 1024;
  static thread_local void* stack = nullptr;
  if (!stack) {
    void* m = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                     -1, 0);
    if (m == MAP_FAILED) {
      plan.error = errno;
      return -1;
    }
    stack = m;  // kept for the thread's life: later spawns reuse it
  }
  // Blocked across the clone, so that no handler of ours runs in the child.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.error = 0;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot follow a child that runs in our memory (it takes the child's steps
  // for the spawner thread's): under it the child is an ordinary fork, which reports a failed
  // step through a pipe that a successful exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    plan.error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return -1;
  }
  if (report[1] < 3) {  // kept clear of the numbers the child fills
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    ::close(report[1]);
    report[1] = moved;
  }
  plan.errFd = report[1];
  const pid_t pid = report[1] < 0 ? -1 : ::fork();
  if (pid == 0) childMain(&plan);
  const int cloneErr = errno;
  ::close(report[1]);
  plan.errFd = -1;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid > 0) {
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err)) plan.error = err;
  }
  ::close(report[0]);
#else
  const pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
  if (pid < 0) {
    plan.error = cloneErr;
    return -1;
  }
  if (plan.error != 0) {  // the child failed before or at exec, and has exited
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

// Every child is forked from this one thread, which lives as long as the process: a
// parent-death signal fires when the forking thread ends, so children forked by a connection
// or capture thread would die with that thread.
class Spawner {
 public:
  static Spawner& Get() {
    static auto* s = new Spawner();  // never destroyed: children may be started until exit
    return *s;
  }

  // Runs spawnChild on the spawner thread and waits for it (a fork and the start of an exec);
  // without the thread, on the caller's, and then without the parent-death signal.
  pid_t Spawn(ChildPlan& plan) {
    std::unique_lock lk(mu_);
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { loop(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
      }
    }
    if (!running_) {
      lk.unlock();
      plan.dieWithParent = false;
      return spawnChild(plan);
    }
    plan.dieWithParent = true;
    Job job{&plan};
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lk, [&] { return job.done; });
    return job.pid;
  }

 private:
  struct Job {
    ChildPlan* plan;
    pid_t pid = -1;
    bool done = false;
  };
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lk.unlock();
      const pid_t pid = spawnChild(*job->plan);
      lk.lock();
      job->pid = pid;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  bool started_ = false;
  bool running_ = false;
};

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    return isExecutableFile(std::string(name)) ? std::string(name) : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& opts) {
  // Writing to a child's pipe after it died must fail with EPIPE, not end the agent.
  static std::once_flag ignoreSigpipe;
  std::call_once(ignoreSigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  const std::string path = LookPath(opts.program);
  if (path.empty()) {
    return Status::Error("exec: \"" + opts.program + "\": executable file not found in $PATH");
  }
  std::unique_ptr<Process> p(new Process());
  p->ownGroup_ = opts.ownGroup;
  p->grace_ = opts.stopGrace;
  ChildPlan plan;
  plan.path = path.c_str();
  plan.ownGroup = opts.ownGroup;
  plan.deathSignal = opts.deathSignal;
  plan.parent = ::getpid();
  if (!opts.dir.empty()) plan.dir = opts.dir.c_str();

  // Pipes are close-on-exec on our side, so no other child inherits them; the child's dup2
  // onto 0-2 clears the flag for it only.
  UniqueFd childEnds[3];
  const Stdio modes[3] = {opts.in, opts.out, opts.err};
  UniqueFd* parentEnds[3] = {&p->in_, &p->out_, &p->err_};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::kPipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        return Status::Error(std::string("pipe: ") + std::strerror(errno));
      }
      // fds[0] reads, fds[1] writes: the child reads its stdin, writes its stdout/stderr.
      childEnds[i].Reset(i == 0 ? fds[0] : fds[1]);
      parentEnds[i]->Reset(i == 0 ? fds[1] : fds[0]);
      plan.stdio[i] = childEnds[i].Get();
    } else {
      plan.stdio[i] = modes[i] == Stdio::kNull ? -1 : -2;
    }
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(opts.program.c_str()));
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  auto pass = [&envp](const char* e) {
    if (!isWithheld(e)) envp.push_back(const_cast<char*>(e));
  };
  if (opts.env) {
    for (const auto& e : *opts.env) pass(e.c_str());
  } else {
    for (char** e = environ; e && *e; ++e) pass(*e);
  }
  envp.push_back(nullptr);
  plan.argv = argv.data();
  plan.envp = envp.data();

  const pid_t pid = Spawner::Get().Spawn(plan);
  if (pid < 0) {
    return Status::Error("fork/exec " + path + ": " + std::strerror(plan.error));
  }
  p->pid_ = pid;
  p->pidfd_.Reset(::pidfd_open(pid, 0));
  return p;
}

Process::~Process() {
  stopCb_.reset();  // no cancellation may run against a destroyed process
  if (pid_ > 0) {
    std::lock_guard lk(mu_);
    if (!status_) {
      if (ownGroup_) ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
  }
  if (pid_ > 0) Wait();
}

std::optional<ExitStatus> Process::reap() {
  std::lock_guard lk(mu_);
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode(st);
    return status_;
  }
  if (r < 0) {  // not ours to wait for any more (should not happen): treat as gone
    status_ = ExitStatus{};
    return status_;
  }
  return std::nullopt;
}

bool Process::Running() {
  return !reap().has_value();
}

// Reaping never blocks under the lock: waitpid runs only once the pidfd says the child has
// ended (or, without a pidfd, in a polling loop), so Signal from another thread never waits
// behind a Wait.
std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto s = reap()) return s;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    int wait = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    if (pidfd_.Valid()) {
      pollfd p{pidfd_.Get(), POLLIN, 0};
      ::poll(&p, 1, wait);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(wait, 10)) * 1000);
    }
  }
}

ExitStatus Process::Wait() {
  for (;;) {
    if (auto s = WaitFor(std::chrono::hours(24))) return *s;
  }
}

void Process::Signal(int sig) {
  std::lock_guard lk(mu_);
  if (status_) return;  // reaped: the pid may belong to someone else now
  if (ownGroup_) {
    ::kill(-pid_, sig);
  } else if (pidfd_.Valid()) {
    ::pidfd_send_signal(pidfd_.Get(), sig, nullptr, 0);
  } else {
    ::kill(pid_, sig);
  }
}

ExitStatus Process::Kill() {
  Signal(SIGKILL);
  return Wait();
}

bool Process::EndedWithin(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lk(mu_);
    if (status_) return true;
  }
  if (!pidfd_.Valid()) {
    ::usleep(static_cast<useconds_t>(timeout.count()) * 1000);
    std::lock_guard lk(mu_);
    return status_.has_value();
  }
  pollfd p{pidfd_.Get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(std::min<long long>(timeout.count(), 1 << 30)));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

ExitStatus Process::Stop() {
  Signal(SIGTERM);
  EndedWithin(grace_);
  // Whatever is left of the group (the child, or children of it that ignore SIGTERM) goes
  // now; the group id stays valid until the child is reaped below.
  Signal(SIGKILL);
  return Wait();
}

void Process::StopOn(std::stop_token token, bool graceful) {
  stopCb_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(token), std::function<void()>([this, graceful] {
        if (graceful) {
          Stop();
        } else {
          Kill();
        }
      }));
}

namespace {

// The RunCapture children that are running, so that the end of the process can take them
// along. Never destroyed: the exit path may use it while static objects are being torn down.
struct CaptureRegistry {
  std::mutex mu;
  std::set<Process*> running;
  bool stopped = false;
};

CaptureRegistry& captures() {
  static auto* registry = new CaptureRegistry();
  return *registry;
}

// Keeps a child in the registry for as long as it may still be signalled; it leaves before
// it is reaped, so its group id is never reused while listed.
class CaptureListing {
 public:
  explicit CaptureListing(Process* p) : p_(p) {
    auto& reg = captures();
    std::lock_guard lk(reg.mu);
    listed_ = !reg.stopped;
    if (listed_) reg.running.insert(p_);
  }
  ~CaptureListing() { Leave(); }
  CaptureListing(const CaptureListing&) = delete;
  CaptureListing& operator=(const CaptureListing&) = delete;
  bool Listed() const { return listed_; }
  void Leave() {
    if (!listed_) return;
    auto& reg = captures();
    std::lock_guard lk(reg.mu);
    reg.running.erase(p_);
    listed_ = false;
  }

 private:
  Process* p_;
  bool listed_ = false;
};

bool capturesStopped() {
  auto& reg = captures();
  std::lock_guard lk(reg.mu);
  return reg.stopped;
}

}  // namespace

std::string CaptureResult::Failure() const {
  if (!start.ok()) return start.message();
  if (timedOut) return "timed out";
  if (overflowed) return "output too large";
  if (cancelled) return "cancelled";
  if (status.Success()) return "";
  if (status.exited) return "exit status " + std::to_string(status.code);
  return "signal: " + std::to_string(status.signal);
}

void StopAllCaptures() {
  auto& reg = captures();
  std::lock_guard lk(reg.mu);
  reg.stopped = true;
  for (Process* p : reg.running) p->Signal(SIGKILL);
}

CaptureResult RunCapture(ProcessOptions opts, std::chrono::milliseconds timeout,
                         std::stop_token token, std::size_t outputLimit) {
  CaptureResult r;
  if (capturesStopped()) {
    r.cancelled = true;
    r.start = Status::Error("not started: the agent is stopping");
    return r;
  }
  opts.out = Stdio::kPipe;
  // Its own group, so that killing it reaches whatever it started (a shell script's children).
  opts.ownGroup = true;
  auto started = Process::Start(opts);
  if (!started.ok()) {
    r.start = std::move(started).error();
    return r;
  }
  std::unique_ptr<Process> p = std::move(started).value();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&deadline] {
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<std::chrono::milliseconds>(ms, std::chrono::milliseconds(0));
  };
  CaptureListing listing(p.get());
  if (!listing.Listed()) p->Signal(SIGKILL);  // StopAllCaptures ran since the check above
  std::stop_callback onCancel(token, [&p] { p->Signal(SIGKILL); });
  const int out = p->Stdout().Get();
  ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  char buf[16384];
  bool exited = false;
  for (;;) {
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n > 0) {
      const auto got = static_cast<size_t>(n);
      if (got > outputLimit - r.out.size()) {
        r.out.append(buf, outputLimit - r.out.size());
        r.overflowed = true;
        break;
      }
      r.out.append(buf, got);
      continue;
    }
    if (n == 0) break;  // every writer is gone
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    // The child has ended and its output is drained: a grandchild that kept the pipe open
    // does not hold us here.
    if (exited) break;
    const auto wait = left();
    if (wait.count() == 0) {
      r.timedOut = true;
      break;
    }
    pollfd fds[2] = {{out, POLLIN, 0}, {p->ExitFd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(wait.count(), 1 << 30)));
    if (ready > 0 && (fds[1].revents & POLLIN)) exited = true;
  }
  // A child that closed its output may still be running: it gets what is left of the time.
  std::optional<ExitStatus> st;
  if (!r.timedOut && !r.overflowed) {
    st = p->WaitFor(left());
    if (!st) r.timedOut = true;
  }
  if (!st) st = p->Kill();  // the whole group; bounded, since SIGKILL cannot be ignored
  listing.Leave();
  r.status = *st;
  r.cancelled = token.stop_requested() || capturesStopped();
  return r;
}

bool WriteAllWithin(int fd, std::string_view data, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  return true;
}

}  // namespace qrc
