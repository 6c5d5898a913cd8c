#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"

namespace qrc {

// The agent's local bearer token may arrive in this environment variable. No child ever
// receives it, whatever environment it is started with.
inline constexpr char kLocalTokenEnv[] = "QUELVOR_REMOTE_TOKEN";

// Where one of the child's standard streams goes.
enum class Stdio { kNull, kInherit, kPipe };

struct ProcessOptions {
  std::string program;                          // looked up on PATH unless it holds a "/"
  std::vector<std::string> args;                // after argv[0], which is `program`
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; the agent's when absent
  std::string dir;                              // working directory; the agent's when empty
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kNull;
  Stdio err = Stdio::kNull;
  bool ownGroup = false;  // a process group of its own, so that stopping reaches its children
  std::chrono::milliseconds stopGrace{500};  // between SIGTERM and SIGKILL in Stop
  // Sent to the child when the agent ends, however it ends (killed outright included). Tools
  // die at once; a helper that started children of its own gets SIGTERM, to stop them first.
  int deathSignal = SIGKILL;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); else by `signal`
  int code = -1;
  int signal = 0;
  bool Success() const { return exited && code == 0; }
};

// One child process, run without a shell. The child gets a clean signal state and no
// descriptor of the agent's but the three it is given, and dies with the agent (its
// deathSignal; children are forked by one thread that lives as long as the process). Whatever happens, the child is reaped
// by the time its Process is destroyed; a child in its own group takes its group with it.
class Process {
 public:
  // The running child, or why it could not start; the text names the program, e.g.
  // exec: "x": executable file not found in $PATH.
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The parent's ends of the pipes asked for; the caller may close or take them.
  UniqueFd& Stdin() { return in_; }
  UniqueFd& Stdout() { return out_; }
  UniqueFd& Stderr() { return err_; }
  // Readable once the child has ended (for poll loops).
  int ExitFd() const { return pidfd_.Get(); }

  ExitStatus Wait();
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);
  // Whether the child has ended within `timeout`, without reaping it: until it is reaped its
  // group id is its own, so the group can still be signalled whole.
  bool EndedWithin(std::chrono::milliseconds timeout);
  bool Running();

  void Signal(int sig);  // to the group when it has its own, else to the child
  // SIGKILL (group included) and reap.
  ExitStatus Kill();
  // SIGTERM to the group, up to stopGrace for the child to end, SIGKILL to what is left, reap.
  // The child is reaped only after the SIGKILL, so that a group member that ignores SIGTERM
  // goes too, even when the child itself ended at once.
  ExitStatus Stop();
  // Cancelling `token` stops the child: with Stop when `graceful`, else with Kill. The call
  // runs on the cancelling thread.
  void StopOn(std::stop_token token, bool graceful);

 private:
  Process() = default;
  std::optional<ExitStatus> reap();  // non-blocking

  pid_t pid_ = -1;
  bool ownGroup_ = false;
  std::chrono::milliseconds grace_{500};
  UniqueFd pidfd_, in_, out_, err_;
  std::mutex mu_;  // guards status_ and the reaping
  std::optional<ExitStatus> status_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stopCb_;
};

// What RunCapture allows a tool unless its caller says otherwise: desktop tools answer in
// milliseconds, so one that takes longer is hung (a wedged X server, a stuck compositor) and
// must not hold a request, a lock or the shutdown; one that prints more is broken.
inline constexpr std::chrono::milliseconds kCaptureDeadline{5000};
inline constexpr std::size_t kCaptureOutputLimit = std::size_t{4} << 20;

struct CaptureResult {
  Status start;  // failed when the child could not start
  ExitStatus status;
  std::string out;  // never more than the output limit
  bool timedOut = false;
  bool overflowed = false;  // printed more than the output limit
  bool cancelled = false;
  bool Ok() const {
    return start.ok() && !timedOut && !overflowed && !cancelled && status.Success();
  }
  // Why the run failed ("exit status 3", "timed out", "output too large", ...); "" when Ok.
  std::string Failure() const;
};

// Runs the child in a process group of its own with standard output read whole (opts.out is
// forced to a pipe) until it ends. Past `timeout`, beyond `outputLimit` bytes of output, on a
// cancelled `token` or after StopAllCaptures the whole group is killed and the run fails.
CaptureResult RunCapture(ProcessOptions opts, std::chrono::milliseconds timeout = kCaptureDeadline,
                         std::stop_token token = {}, std::size_t outputLimit = kCaptureOutputLimit);

// For the end of the process: kills every RunCapture child still running, group included, and
// makes every later RunCapture fail at once as cancelled, so that no tool delays the exit.
void StopAllCaptures();

// Writes all of `data` to the non-blocking descriptor `fd` (a child's input pipe) within
// `wait`: a child that stops reading must not hold the writer. False on a timeout or an error;
// part of `data` may have been written then.
bool WriteAllWithin(int fd, std::string_view data, std::chrono::milliseconds wait);

// The full path of an executable `name` on PATH (or `name` itself when it holds a "/" and is
// executable); "" when there is none.
std::string LookPath(std::string_view name);

}  // namespace qrc
