// qrc-linkem: an emulated link between two network namespaces, for the tests and benchmarks on
// kernels without netem. A TUN device in each namespace (point to point, side a and side b);
// every IP packet read from one is written to the other after, per direction:
//   random loss  ->  rate limit with a bounded drop-tail queue  ->  one-way delay,
// and an outage drops whatever enters the link or leaves it during its span.
//
//   qrc-linkem --a-netns NS --b-netns NS [--a-addr 10.77.0.1] [--b-addr 10.77.0.2]
//              [--dev linkem] [--seed N] [--script FILE] [STEP ...]
//
// A step is "[at TIME] KEY=VALUE ...": delay=15ms, loss=0.01 (or 1%), rate=8mbit (0 = none),
// queue=64kib (b, kb, kib, mb, mib or p for packets), outage=2s. A key applies to both directions
// unless prefixed with "ab." (side a to side b) or "ba.". Steps on the command line or in the
// script (one a line, # comments) without "at" apply at the start; lines on standard input
// apply when read (or at their "at", counted from the start). "stats" on standard input prints
// the counters, which are printed at the end too (SIGTERM or SIGINT). Once both devices are up
// it prints "ready"; each step applied prints "applied unix_us=<wall clock> <step>". Defaults:
// no delay, no loss, no rate limit, a 128 KiB queue once there is one. Counters per direction:
// packets in, out, lost (random), full (queue), outage, bytes out, and how late packets left
// (total and worst, in microseconds). One thread; SCHED_FIFO where allowed; it ends with the
// thread that started it (PR_SET_PDEATHSIG).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kNever = INT64_MAX;
constexpr std::size_t kMaxPacket = 65536;
constexpr std::int64_t kMaxEarly = 400'000;  // the most a packet leaves before it is due

std::int64_t monoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

std::int64_t unixMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "12.5ms", "2s", "300us" in nanoseconds.
std::optional<std::int64_t> parseDuration(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  const std::string unit(end);
  if (end == s.c_str() || !(v >= 0)) return std::nullopt;
  if (unit == "s") return static_cast<std::int64_t>(v * 1e9);
  if (unit == "ms") return static_cast<std::int64_t>(v * 1e6);
  if (unit == "us") return static_cast<std::int64_t>(v * 1e3);
  return std::nullopt;
}

// Bits per second; 0 = no limit.
std::optional<double> parseRate(const std::string& s) {
  if (s == "0" || s == "none") return 0.0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  const std::string unit(end);
  if (end == s.c_str() || !(v >= 0)) return std::nullopt;
  if (unit == "bit") return v;
  if (unit == "kbit") return v * 1e3;
  if (unit == "mbit") return v * 1e6;
  if (unit == "gbit") return v * 1e9;
  return std::nullopt;
}

std::optional<double> parseLoss(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  const std::string unit(end);
  if (end == s.c_str()) return std::nullopt;
  if (unit == "%") {
    v /= 100;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  if (!(v >= 0 && v <= 1)) return std::nullopt;
  return v;
}

struct QueueLimit {
  std::int64_t bytes = 128 * 1024;  // when packets == 0
  std::int64_t packets = 0;
};

std::optional<QueueLimit> parseQueue(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  const std::string unit(end);
  if (end == s.c_str() || !(v >= 1)) return std::nullopt;
  QueueLimit q;
  if (unit == "p") {
    q.packets = static_cast<std::int64_t>(v);
    return q;
  }
  const double scale = unit == "b"     ? 1
                       : unit == "kb"  ? 1e3
                       : unit == "kib" ? 1024
                       : unit == "mb"  ? 1e6
                       : unit == "mib" ? 1048576
                                       : 0;
  if (scale == 0) return std::nullopt;
  q.bytes = static_cast<std::int64_t>(v * scale);
  return q;
}

struct Settings {
  std::int64_t delayNs = 0;
  double loss = 0;
  double rateBps = 0;
  QueueLimit queue;
};

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::int64_t release = 0;
};

struct Counters {
  std::uint64_t in = 0, out = 0, lost = 0, full = 0, outage = 0, bytesOut = 0;
  std::uint64_t lateUs = 0, lateMaxUs = 0;  // how much later than due packets left (total, worst)
};

// One direction of the link.
struct Direction {
  const char* name = "";
  int outFd = -1;
  Settings settings;
  std::deque<Packet> inFlight;       // by release time
  std::deque<std::int64_t> finishes;  // when each packet still in the rate queue leaves it
  std::int64_t lastFinish = 0, lastRelease = 0;
  Counters counters;
  std::mt19937_64 rng;

  void enter(std::vector<std::uint8_t> bytes, std::int64_t now, std::int64_t outageUntil) {
    ++counters.in;
    if (now < outageUntil) {
      ++counters.outage;
      return;
    }
    if (settings.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < settings.loss) {
      ++counters.lost;
      return;
    }
    std::int64_t finish = now;
    while (!finishes.empty() && finishes.front() <= now) finishes.pop_front();
    if (settings.rateBps > 0) {
      // Drop-tail: the backlog still to serialise, in bytes (fluid) or whole packets.
      const double backlog = lastFinish > now ? (lastFinish - now) * settings.rateBps / 8e9 : 0;
      const bool over = settings.queue.packets > 0
                            ? static_cast<std::int64_t>(finishes.size()) >= settings.queue.packets
                            : backlog + bytes.size() > settings.queue.bytes;
      if (over) {
        ++counters.full;
        return;
      }
      finish = std::max(now, lastFinish) +
               static_cast<std::int64_t>(bytes.size() * 8e9 / settings.rateBps);
      lastFinish = finish;
      finishes.push_back(finish);
    }
    // First in, first out, even when the delay shrinks.
    const std::int64_t release = std::max(finish + settings.delayNs, lastRelease);
    lastRelease = release;
    inFlight.push_back({std::move(bytes), release});
  }

  // Sends what is due by `now + early` (the wake-up lateness this loop expects, so that on
  // average packets leave on time rather than that much late).
  void deliver(std::int64_t now, std::int64_t early, std::int64_t outageUntil) {
    while (!inFlight.empty() && inFlight.front().release <= now + early) {
      Packet& p = inFlight.front();
      if (now < outageUntil) {
        ++counters.outage;
      } else if (::write(outFd, p.bytes.data(), p.bytes.size()) ==
                 static_cast<ssize_t>(p.bytes.size())) {
        ++counters.out;
        counters.bytesOut += p.bytes.size();
        const auto late = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - p.release) / 1000);
        counters.lateUs += late;
        counters.lateMaxUs = std::max(counters.lateMaxUs, late);
      } else {
        ++counters.full;
      }
      inFlight.pop_front();
    }
  }

  std::int64_t nextRelease() const { return inFlight.empty() ? kNever : inFlight.front().release; }

  std::string line() const {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "%s in=%llu out=%llu lost=%llu full=%llu outage=%llu bytes=%llu late_us=%llu "
                  "late_max_us=%llu",
                  name, static_cast<unsigned long long>(counters.in),
                  static_cast<unsigned long long>(counters.out),
                  static_cast<unsigned long long>(counters.lost),
                  static_cast<unsigned long long>(counters.full),
                  static_cast<unsigned long long>(counters.outage),
                  static_cast<unsigned long long>(counters.bytesOut),
                  static_cast<unsigned long long>(counters.lateUs),
                  static_cast<unsigned long long>(counters.lateMaxUs));
    return buf;
  }
};

struct Change {
  std::string key;  // without its direction prefix
  std::string value;
  bool ab = true, ba = true;
};

struct Step {
  std::optional<std::int64_t> at;  // from the start; none = when read
  std::vector<Change> changes;
  std::string text;
};

bool validChange(const Change& c) {
  if (c.key == "delay" || c.key == "outage") return parseDuration(c.value).has_value();
  if (c.key == "loss") return parseLoss(c.value).has_value();
  if (c.key == "rate") return parseRate(c.value).has_value();
  if (c.key == "queue") return parseQueue(c.value).has_value();
  return false;
}

std::optional<Step> parseStep(const std::string& text, std::string* error) {
  std::istringstream in(text);
  std::string word;
  Step step;
  step.text = text;
  while (in >> word) {
    if (word == "at") {
      std::string t;
      if (!(in >> t) || !(step.at = parseDuration(t))) {
        *error = "bad time after at";
        return std::nullopt;
      }
      continue;
    }
    const auto eq = word.find('=');
    if (eq == std::string::npos) {
      *error = "expected key=value: " + word;
      return std::nullopt;
    }
    Change c{word.substr(0, eq), word.substr(eq + 1)};
    if (c.key.rfind("ab.", 0) == 0) {
      c.ba = false;
      c.key.erase(0, 3);
    } else if (c.key.rfind("ba.", 0) == 0) {
      c.ab = false;
      c.key.erase(0, 3);
    }
    if (!validChange(c)) {
      *error = "bad setting: " + word;
      return std::nullopt;
    }
    step.changes.push_back(std::move(c));
  }
  return step;
}

struct Link {
  Direction ab, ba;
  std::int64_t outageUntil = 0;

  void apply(const Step& step, std::int64_t now) {
    for (const Change& c : step.changes) {
      if (c.key == "outage") {
        outageUntil = std::max(outageUntil, now + *parseDuration(c.value));
        continue;
      }
      for (Direction* d : {&ab, &ba}) {
        if ((d == &ab && !c.ab) || (d == &ba && !c.ba)) continue;
        if (c.key == "delay") d->settings.delayNs = *parseDuration(c.value);
        if (c.key == "loss") d->settings.loss = *parseLoss(c.value);
        if (c.key == "rate") d->settings.rateBps = *parseRate(c.value);
        if (c.key == "queue") d->settings.queue = *parseQueue(c.value);
      }
    }
    std::printf("applied unix_us=%lld %s\n", static_cast<long long>(unixMicros()),
                step.text.c_str());
    std::fflush(stdout);
  }
};

// Enters the named namespace (this thread), makes a TUN device there with the address given and
// its peer, and brings it up. Returns the device's descriptor.
int makeTun(const std::string& netns, const std::string& dev, const std::string& addr,
            const std::string& peer) {
  const int nsFd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "qrc-linkem: cannot enter namespace %s: %s\n", netns.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  ::close(nsFd);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev.c_str());
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::fprintf(stderr, "qrc-linkem: cannot make %s in %s: %s\n", dev.c_str(), netns.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto setAddr = [&](unsigned long request, const std::string& text) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    std::memset(&ifr.ifr_ifru, 0, sizeof ifr.ifr_ifru);
    sin->sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.c_str(), &sin->sin_addr) != 1 || ::ioctl(s, request, &ifr) != 0) {
      std::fprintf(stderr, "qrc-linkem: cannot set address %s on %s: %s\n", text.c_str(),
                   dev.c_str(), std::strerror(errno));
      std::exit(1);
    }
  };
  setAddr(SIOCSIFADDR, addr);
  setAddr(SIOCSIFDSTADDR, peer);
  std::memset(&ifr.ifr_ifru, 0, sizeof ifr.ifr_ifru);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) std::exit(1);
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
    std::fprintf(stderr, "qrc-linkem: cannot bring %s up: %s\n", dev.c_str(), std::strerror(errno));
    std::exit(1);
  }
  ::close(s);
  return fd;
}

void usage() {
  std::fprintf(stderr,
               "usage: qrc-linkem --a-netns NS --b-netns NS [--a-addr IP] [--b-addr IP] [--dev NAME]\n"
               "                  [--seed N] [--script FILE] [STEP ...]\n"
               "  STEP: [at TIME] [ab.|ba.]KEY=VALUE ...  keys: delay loss rate queue outage\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string aNetns, bNetns, aAddr = "10.77.0.1", bAddr = "10.77.0.2", dev = "linkem", script;
  std::uint64_t seed = 1;
  std::vector<std::string> stepTexts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--a-netns") {
      aNetns = value();
    } else if (arg == "--b-netns") {
      bNetns = value();
    } else if (arg == "--a-addr") {
      aAddr = value();
    } else if (arg == "--b-addr") {
      bAddr = value();
    } else if (arg == "--dev") {
      dev = value();
    } else if (arg == "--seed") {
      seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--script") {
      script = value();
    } else if (arg.rfind("--", 0) == 0) {
      usage();
      return 2;
    } else {
      stepTexts.push_back(arg);
    }
  }
  if (aNetns.empty() || bNetns.empty()) {
    usage();
    return 2;
  }
  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      std::fprintf(stderr, "qrc-linkem: cannot read %s\n", script.c_str());
      return 2;
    }
    for (std::string line; std::getline(in, line);) {
      if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      if (line.find_first_not_of(" \t\r") != std::string::npos) stepTexts.push_back(line);
    }
  }
  std::vector<Step> schedule;
  for (const std::string& text : stepTexts) {
    std::string error;
    auto step = parseStep(text, &error);
    if (!step) {
      std::fprintf(stderr, "qrc-linkem: %s in \"%s\"\n", error.c_str(), text.c_str());
      return 2;
    }
    if (!step->at) step->at = 0;
    schedule.push_back(std::move(*step));
  }
  std::stable_sort(schedule.begin(), schedule.end(),
                   [](const Step& x, const Step& y) { return *x.at < *y.at; });

  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::prctl(PR_SET_TIMERSLACK, 1000UL);  // wake within a microsecond or so of a release
  // Ahead of the builds and tests sharing the machine, so that releases are not late; it only
  // ever waits in ppoll, and is left at its normal priority where this is not allowed.
  sched_param rt{};
  rt.sched_priority = 1;
  ::sched_setscheduler(0, SCHED_FIFO, &rt);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  ::sigprocmask(SIG_BLOCK, &sigs, nullptr);
  const int sigFd = ::signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);

  Link link;
  const int aFd = makeTun(aNetns, dev, aAddr, bAddr);
  const int bFd = makeTun(bNetns, dev, bAddr, aAddr);
  link.ab.name = "ab";
  link.ab.outFd = bFd;
  link.ab.rng.seed(seed * 2);
  link.ba.name = "ba";
  link.ba.outFd = aFd;
  link.ba.rng.seed(seed * 2 + 1);

  const std::int64_t start = monoNs();
  std::size_t nextStep = 0;
  std::vector<Step> pending;  // from standard input, with a time still to come
  auto applyDue = [&](std::int64_t now) {
    while (nextStep < schedule.size() && start + *schedule[nextStep].at <= now) {
      link.apply(schedule[nextStep++], now);
    }
    for (auto it = pending.begin(); it != pending.end();) {
      if (start + *it->at <= now) {
        link.apply(*it, now);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  };
  applyDue(start);
  std::printf("ready\n");
  std::fflush(stdout);

  bool stdinOpen = true;
  std::string stdinBuf;
  std::vector<std::uint8_t> buf(kMaxPacket);
  // How much later than asked ppoll returns (a running average): timers wake 0.1 to 0.4 ms
  // late on a busy virtual machine, a tenth of a short delay.
  std::int64_t oversleep = 100'000;
  for (bool running = true; running;) {
    std::int64_t now = monoNs();
    applyDue(now);
    link.ab.deliver(now, oversleep, link.outageUntil);
    link.ba.deliver(now, oversleep, link.outageUntil);
    std::int64_t wake = std::min(link.ab.nextRelease(), link.ba.nextRelease());
    if (nextStep < schedule.size()) wake = std::min(wake, start + *schedule[nextStep].at);
    for (const Step& s : pending) wake = std::min(wake, start + *s.at);
    pollfd fds[4] = {{aFd, POLLIN, 0}, {bFd, POLLIN, 0}, {sigFd, POLLIN, 0},
                     {stdinOpen ? 0 : -1, POLLIN, 0}};
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    const std::int64_t wakeAt = wake == kNever ? kNever : wake - oversleep;
    if (wake != kNever) {
      const std::int64_t wait = std::max<std::int64_t>(0, wakeAt - now);
      timeout.tv_sec = wait / 1'000'000'000;
      timeout.tv_nsec = wait % 1'000'000'000;
      timeoutPtr = &timeout;
    }
    const int ready = ::ppoll(fds, 4, timeoutPtr, nullptr);
    if (ready < 0 && errno != EINTR) break;
    now = monoNs();
    if (ready == 0 && wakeAt > 0 && now >= wakeAt) {
      oversleep = std::clamp<std::int64_t>((oversleep * 7 + (now - wakeAt)) / 8, 0, kMaxEarly);
    }
    // Steps and releases first: a busy side must not make the other's packets late.
    applyDue(now);
    link.ab.deliver(now, oversleep, link.outageUntil);
    link.ba.deliver(now, oversleep, link.outageUntil);
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Direction& d = i == 0 ? link.ab : link.ba;
      for (int n = 0; n < 256; ++n) {  // then let the other side and the releases have a turn
        const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
        if (got <= 0) break;
        d.enter(std::vector<std::uint8_t>(buf.begin(), buf.begin() + got), now, link.outageUntil);
      }
    }
    if (fds[2].revents & POLLIN) running = false;
    if (stdinOpen && (fds[3].revents & (POLLIN | POLLHUP))) {
      char chunk[4096];
      const ssize_t got = ::read(0, chunk, sizeof chunk);
      if (got <= 0) {
        stdinOpen = false;
      } else {
        stdinBuf.append(chunk, static_cast<std::size_t>(got));
      }
      for (std::size_t nl; (nl = stdinBuf.find('\n')) != std::string::npos;) {
        const std::string line = stdinBuf.substr(0, nl);
        stdinBuf.erase(0, nl + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (line == "stats") {
          std::printf("stats %s %s\n", link.ab.line().c_str(), link.ba.line().c_str());
          std::fflush(stdout);
          continue;
        }
        std::string error;
        auto step = parseStep(line, &error);
        if (!step) {
          std::printf("error %s\n", error.c_str());
          std::fflush(stdout);
        } else if (!step->at) {
          link.apply(*step, monoNs());
        } else {
          pending.push_back(std::move(*step));
        }
      }
    }
  }
  std::printf("stats %s %s\n", link.ab.line().c_str(), link.ba.line().c_str());
  std::fflush(stdout);
  return 0;
}
