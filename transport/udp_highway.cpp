#include "transport/udp_highway.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/big_endian.h"
#include "base/log.h"

namespace qrc {
namespace {

constexpr std::uint8_t kQ = 'Q', kV = 'V';
constexpr std::size_t kMuxReadBuffer = 512;
constexpr std::size_t kOwnReadBuffer = 512;  // room for the largest NACK

// A UDP socket on 0.0.0.0:`port` with the media buffer sizes; -1 on failure.
int openUDP(int port, int& boundPort) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port < 0 || port > 65535 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int sndbuf = 4 << 20, rcvbuf = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort = ntohs(addr.sin_port);
  return fd;
}

void putU16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void xorInto(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {  // word at a time; memcpy keeps it free of alignment traps
    std::uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

// ---- demultiplexer ----

sharedUDPMux::sharedUDPMux(int port) {
  fd_ = openUDP(port, port_);
  if (fd_ < 0) fd_ = openUDP(0, port_);
  if (fd_ < 0) {
    port_ = 0;
    return;
  }
  reader_ = Worker("[QuelvorRemoteCore] The UDP receive thread",
                   [this](std::stop_token stop) { readLoop(stop); });
}

sharedUDPMux::~sharedUDPMux() {
  if (fd_ < 0) return;
  reader_.RequestStop();
  ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked receive
  reader_.Stop();
  // Transports still registered go now, while the tables are intact: closing, they unregister.
  decltype(highways_) highways;
  decltype(kvmHooks_) hooks;
  {
    std::unique_lock lk(mu_);
    highways.swap(highways_);
    hooks.swap(kvmHooks_);
  }
  for (auto& [id, h] : highways) h->Close();
  highways.clear();
  ::close(fd_);
}

void sharedUDPMux::RegisterHighway(std::uint32_t id, std::shared_ptr<UdpHighway> h) {
  if (fd_ < 0) return;
  std::unique_lock lk(mu_);
  highways_[id] = std::move(h);
}

void sharedUDPMux::UnregisterHighway(std::uint32_t id, const UdpHighway* only) {
  std::shared_ptr<UdpHighway> dropped;  // released after the lock
  std::unique_lock lk(mu_);
  if (auto it = highways_.find(id); it != highways_.end() && (!only || it->second.get() == only)) {
    dropped = std::move(it->second);
    highways_.erase(it);
  }
  lk.unlock();
}

void sharedUDPMux::RegisterKVM(const KVMKey& key, kvmUDPHandler handler) {
  if (fd_ < 0) return;
  auto h = std::make_shared<kvmUDPHandler>(std::move(handler));
  std::unique_lock lk(mu_);
  kvmHooks_[key] = std::move(h);
}

void sharedUDPMux::UnregisterKVM(const KVMKey& key) {
  std::shared_ptr<kvmUDPHandler> dropped;
  std::unique_lock lk(mu_);
  if (auto it = kvmHooks_.find(key); it != kvmHooks_.end()) {
    dropped = std::move(it->second);
    kvmHooks_.erase(it);
  }
  lk.unlock();
}

std::size_t sharedUDPMux::WriteToUDP(std::span<const std::uint8_t> d, const sockaddr_in& to,
                                     std::error_code& ec) {
  if (fd_ < 0) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return 0;
  }
  const ssize_t n =
      ::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n < 0) {
    ec = std::error_code(errno, std::system_category());
    return 0;
  }
  ec.clear();
  return static_cast<std::size_t>(n);
}

void sharedUDPMux::readLoop(std::stop_token stop) {
  std::uint8_t buf[kMuxReadBuffer];
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (stop.stop_requested()) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the socket is gone: no more datagrams for anyone
    }
    if (n < 8 || buf[0] != kQ || buf[1] != kV) continue;
    const std::span<const std::uint8_t> datagram(buf, static_cast<std::size_t>(n));
    if (buf[2] == 'K' && n >= 12) {
      KVMKey key;
      std::memcpy(key.data(), buf + 4, 8);
      std::shared_ptr<kvmUDPHandler> h;
      {
        std::shared_lock lk(mu_);
        if (auto it = kvmHooks_.find(key); it != kvmHooks_.end()) h = it->second;
      }
      if (h) (*h)(buf[3], datagram, from);
    } else if (buf[2] == 'U' && buf[3] == 'P') {
      std::shared_ptr<UdpHighway> h;
      {
        std::shared_lock lk(mu_);
        if (auto it = highways_.find(ReadBigEndian32(buf + 4)); it != highways_.end()) h = it->second;
      }
      if (h) h->onKeepalivePacket(from);
    } else if (isSealedDatagram(datagram)) {
      std::shared_ptr<UdpHighway> h;
      {
        std::shared_lock lk(mu_);
        if (auto it = highways_.find(sealedSessionOf(datagram)); it != highways_.end()) h = it->second;
      }
      if (h) h->onSealedDatagram(datagram, from);
    } else if (buf[2] == 'N' || buf[2] == 'R') {
      std::shared_ptr<UdpHighway> h;
      {
        std::shared_lock lk(mu_);
        if (auto it = highways_.find(ReadBigEndian32(buf + 4)); it != highways_.end()) h = it->second;
      }
      if (h) h->onRepairDatagram(datagram, from);
    }
  }
}

sharedUDPMux& getSharedUDPMux(int port) {
  static auto* mux = new sharedUDPMux(port);  // lives until exit
  return *mux;
}

// ---- session transport ----

std::shared_ptr<UdpHighway> UdpHighway::Create(std::uint32_t sessionID, StateHandler onStateChange,
                                               sharedUDPMux* mux, Options options) {
  std::shared_ptr<UdpHighway> h(new UdpHighway(sessionID, std::move(onStateChange), options));
  std::weak_ptr<UdpHighway> weak = h;
  if (mux && mux->HasSocket()) {
    h->fd_ = mux->Fd();
    h->mux_ = mux;
    h->port_ = mux->Port();
    mux->RegisterHighway(sessionID, h);
    h->worker_ = Worker("[Session] The UDP transport's thread",
                        [weak = std::move(weak), kick = h->kick_, tick = options.tick](
                            std::stop_token stop) { timeoutLoop(weak, *kick, tick, stop); });
    return h;
  }
  h->fd_ = openUDP(0, h->port_);
  if (h->fd_ < 0) {
    h->port_ = 0;
    return h;
  }
  h->worker_ = Worker("[Session] The UDP transport's thread",
                      [weak = std::move(weak), fd = h->fd_, sessionID, tick = options.tick](
                          std::stop_token stop) { rxLoop(weak, fd, sessionID, tick, stop); });
  return h;
}

std::shared_ptr<UdpHighway> NewUdpHighway(std::uint32_t sessionID, int udpPort,
                                          UdpHighway::StateHandler onStateChange,
                                          std::optional<UdpSealKey> seal) {
  UdpHighway::Options options;
  options.seal = std::move(seal);
  return UdpHighway::Create(sessionID, std::move(onStateChange), &getSharedUDPMux(udpPort),
                            std::move(options));
}

UdpHighway::~UdpHighway() {
  Close();
  // The last reference may go on the transport's own thread (its round ended, or the handler
  // let the session go): the worker is then let go, and from here on its thread only sees its
  // stop and returns.
  worker_.Stop();
  if (!mux_ && fd_ >= 0) ::close(fd_);
}

void UdpHighway::Close() {
  if (closed_.exchange(true)) return;
  if (mux_) {
    mux_->UnregisterHighway(sessionID_, this);
  } else if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);  // ends the receive task; the descriptor closes with us
  }
  worker_.RequestStop();
  // Waits for a report in progress on another thread; from inside the handler the report lock
  // is this thread's already, and the call in progress runs on its own copy of the handler.
  {
    ReportHandler droppedReports;
    std::lock_guard lk(reportHandlerMu_);
    droppedReports.swap(onReport_);
  }
  StateHandler dropped;  // its captures go after the lock
  if (reporter_.load() == std::this_thread::get_id()) {
    dropped.swap(onStateChange_);
  } else {
    std::lock_guard lk(reportMu_);
    dropped.swap(onStateChange_);
  }
}

bool UdpHighway::IsActive() const {
  if (closed_ || fd_ < 0) return false;
  std::lock_guard lk(mu_);
  return peer_.has_value() && Clock::now() - lastKeepalive_ < opts_.timeout;
}

void UdpHighway::report(bool up) {
  std::lock_guard lk(reportMu_);
  // closed_ is set before Close takes this lock: a report that gets here later stays silent.
  if (closed_ || reported_ == up || !onStateChange_) return;
  reported_ = up;
  const StateHandler handler = onStateChange_;
  reporter_ = std::this_thread::get_id();
  try {
    handler(up);
  } catch (...) {
    LogLine("[Session] UDP transport state handler failed");
  }
  reporter_ = std::thread::id{};
}

void UdpHighway::sendAck(const sockaddr_in& to) {
  std::uint8_t ack[8] = {'Q', 'V', 'O', 'K'};
  putU32(ack + 4, sessionID_);
  // Never waits for room: a lost answer costs nothing, the viewer sends keep-alives on.
  sendReply(ack, to);
}

void UdpHighway::sendReply(std::span<const std::uint8_t> d, const sockaddr_in& to) {
  if (seal_) {
    d = seal_->replies.SealOne(d);
    if (d.empty()) return;
  }
  ::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

std::span<const std::uint8_t> UdpHighway::openSealed(std::span<const std::uint8_t> d) {
  const auto inner = seal_->in.Open(d);
  if (inner.empty()) {
    if (auto line = seal_->in.DueLine(Clock::now())) {
      LogLine("[Session] Sealed UDP datagrams dropped: " + *line);
    }
  }
  return inner;
}

void UdpHighway::dropUnsealed() {
  seal_->in.CountUnsealed();
  if (auto line = seal_->in.DueLine(Clock::now())) {
    LogLine("[Session] Sealed UDP datagrams dropped: " + *line);
  }
}

std::optional<SealDrops> UdpHighway::SealDropCounts() const {
  if (!seal_) return std::nullopt;
  return seal_->in.Drops();
}

void UdpHighway::onSealedDatagram(std::span<const std::uint8_t> d, const sockaddr_in& from) {
  if (closed_ || fd_ < 0 || !seal_) return;
  const auto inner = openSealed(d);
  // Only what the viewer sends unsealed to a plain session is taken, and only for this one.
  if (inner.size() < 8 || inner[0] != kQ || inner[1] != kV || ReadBigEndian32(inner.data() + 4) != sessionID_) {
    return;
  }
  if (inner.size() == 8 && inner[2] == 'U' && inner[3] == 'P') {
    takeKeepalive(from);
  } else if (inner[2] == 'N' || inner[2] == 'R') {
    takeRepair(inner, from);
  }
}

void UdpHighway::onKeepalivePacket(const sockaddr_in& from) {
  if (closed_ || fd_ < 0) return;
  if (seal_) {
    // Unsealed on a sealed session: the peer's address stays as it is.
    dropUnsealed();
    return;
  }
  takeKeepalive(from);
}

void UdpHighway::takeKeepalive(const sockaddr_in& from) {
  bool wasUp;
  {
    std::lock_guard lk(mu_);
    peer_ = from;
    lastKeepalive_ = Clock::now();
    wasUp = wasActive_;
    wasActive_ = true;
  }
  sendAck(from);
  if (!wasUp) kick_->Set();
}

void UdpHighway::checkSharedState() {
  bool up;
  {
    std::lock_guard lk(mu_);
    if (wasActive_ && (!peer_ || Clock::now() - lastKeepalive_ >= opts_.timeout)) {
      wasActive_ = false;
    }
    up = wasActive_;
  }
  report(up);
}

void UdpHighway::timeoutLoop(const std::weak_ptr<UdpHighway>& weak, WakeSignal& kick,
                             std::chrono::milliseconds tick, std::stop_token stop) {
  for (;;) {
    kick.WaitFor(stop, tick);
    if (stop.stop_requested()) return;
    // Held for this round only; if it is the last reference, the transport goes right here.
    if (auto self = weak.lock()) {
      self->checkSharedState();
    } else {
      return;
    }
  }
}

void UdpHighway::rxLoop(const std::weak_ptr<UdpHighway>& weak, int fd, std::uint32_t sessionID,
                        std::chrono::milliseconds tick, std::stop_token stop) {
  std::uint8_t buf[kOwnReadBuffer];
  std::uint8_t expect[8] = {'Q', 'V', 'U', 'P'};
  putU32(expect + 4, sessionID);
  bool up = false;
  for (;;) {
    // Checked before the descriptor is used: once the transport is gone, it may be closed.
    if (stop.stop_requested()) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(tick.count()));
    if (ready < 0 && errno != EINTR) return;
    const auto self = weak.lock();  // for this round only
    if (!self || self->closed_) return;
    if (ready <= 0) {
      if (up && !self->IsActive()) {
        up = false;
        self->report(false);
      }
      continue;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return;
    std::span<const std::uint8_t> d(buf, static_cast<std::size_t>(n));
    if (self->seal_) {
      // Everything on this socket is for this session: what does not open is dropped.
      d = self->openSealed(d);
      if (d.empty()) continue;
    }
    if (d.size() >= 8 && std::memcmp(d.data() + 4, expect + 4, 4) == 0 && d[0] == kQ &&
        d[1] == kV && (d[2] == 'N' || d[2] == 'R')) {
      self->takeRepair(d, from);
      continue;
    }
    if (d.size() < 8 || std::memcmp(d.data(), expect, 8) != 0) continue;
    {
      std::lock_guard lk(self->mu_);
      self->peer_ = from;
      self->lastKeepalive_ = Clock::now();
    }
    self->sendAck(from);
    if (!up) {
      up = true;
      self->report(true);
    }
  }
}

void UdpHighway::SetPaceRate(std::uint64_t bps) {
  std::lock_guard lk(paceMu_);
  paceBase_ = bps;
  repaceLocked();
}

void UdpHighway::repaceLocked() {
  const std::size_t group = pacedGroup_.load();
  pacer_.SetRate(group ? paceBase_ + paceBase_ / group : paceBase_, Clock::now());
}

bool UdpHighway::SendFrame(std::span<const std::uint8_t> packet, bool audio, bool key) {
  if (closed_ || fd_ < 0) return false;
  sockaddr_in peer;
  {
    std::lock_guard lk(mu_);
    if (!peer_ || Clock::now() - lastKeepalive_ >= opts_.timeout) return false;
    peer = *peer_;
  }
  if (packet.empty()) return true;
  const std::size_t count = (packet.size() + kUDPFragmentPayload - 1) / kUDPFragmentPayload;
  if (count > kUDPMaxFragments) return false;
  const bool repair = repair_.load(std::memory_order_acquire);
  // A viewer that asked for repair is told the parity group in bits 2..3 (0: eight, as for
  // everyone else).
  constexpr auto kProbeMode = static_cast<std::uint8_t>(ParityMode::kEvery2);
  const std::uint8_t mode = !repair ? 0 : probe_.load() ? kProbeMode : parityMode_.load();
  const std::uint8_t flags =
      static_cast<std::uint8_t>((audio ? 1 : 0) | (key ? 2 : 0) | (mode << 2));
  const std::size_t group = parityGroupOf(flags);  // 0: no parity
  if (pacedGroup_.load() != group) {
    std::lock_guard lk(paceMu_);
    pacedGroup_.store(group);
    repaceLocked();
  }

  std::lock_guard send(sendMu_);
  const std::uint32_t id = ++frameID_;
  const std::size_t size = group ? group : count;
  const std::size_t groups = (count + size - 1) / size;
  const std::size_t datagrams =
      count + (group ? count / group + (count % group >= 2 ? 1 : 0) : 0);
  headers_.resize(datagrams);
  parity_.resize(groups);

  // Every datagram is a 16-byte header plus a view into the packet (or a parity buffer); the
  // whole frame leaves in as few sendmmsg calls as the kernel takes, in the order required.
  thread_local std::vector<iovec> iov;
  thread_local std::vector<mmsghdr> msgs;
  iov.resize(2 * datagrams);
  msgs.resize(datagrams);
  std::size_t d = 0;
  auto add = [&](std::uint8_t kind, std::uint32_t index, const std::uint8_t* data,
                 std::size_t len) {
    std::uint8_t* h = headers_[d].data();
    h[0] = kQ, h[1] = kV, h[2] = kind, h[3] = flags;
    putU32(h + 4, id);
    putU16(h + 8, index);
    putU16(h + 10, static_cast<std::uint32_t>(count));
    putU32(h + 12, static_cast<std::uint32_t>(packet.size()));
    iov[2 * d] = {h, kUDPFragmentHeader};
    iov[2 * d + 1] = {const_cast<std::uint8_t*>(data), len};
    msgs[d].msg_hdr = msghdr{};
    msgs[d].msg_hdr.msg_name = &peer;
    msgs[d].msg_hdr.msg_namelen = sizeof peer;
    msgs[d].msg_hdr.msg_iov = &iov[2 * d];
    msgs[d].msg_hdr.msg_iovlen = 2;
    ++d;
  };
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t first = g * size;
    const std::size_t last = std::min(first + size, count);
    const bool withParity = group && last - first >= 2;
    auto& par = parity_[g];
    if (withParity) par.fill(0);
    for (std::size_t i = first; i < last; ++i) {
      const std::uint8_t* frag = packet.data() + i * kUDPFragmentPayload;
      const std::size_t len =
          std::min(kUDPFragmentPayload, packet.size() - i * kUDPFragmentPayload);
      if (withParity) xorInto(par.data(), frag, len);
      add(1, static_cast<std::uint32_t>(i), frag, len);
    }
    if (withParity) add(2, static_cast<std::uint32_t>(g), par.data(), kUDPFragmentPayload);
  }
  if (repair && audio) {
    // Known as audio (nothing kept), so that a NACK for it whole can be told so.
    std::lock_guard lk(histMu_);
    history_->BeginFrame(id, 0, Clock::now());
  } else if (repair) {
    // Kept before it leaves, so that a NACK racing the send finds it.
    std::lock_guard lk(histMu_);
    history_->BeginFrame(id, static_cast<std::uint32_t>(count), Clock::now());
    for (std::size_t k = 0; k < datagrams; ++k) {
      if (headers_[k][2] != 1) continue;
      history_->Add(headers_[k],
                    {static_cast<const std::uint8_t*>(iov[2 * k + 1].iov_base), iov[2 * k + 1].iov_len});
    }
  }

  // Sealed on this thread, after the history took the unsealed copies (a resend is sealed
  // again, under a new sequence, when it goes).
  if (seal_ && !seal_->media.SealBatch({msgs.data(), datagrams})) return false;

  // On failure the rest of the frame stays unsent; the caller uses the WebSocket.
  return sendPaced(fd_, msgs.data(), datagrams, pacer_, closed_);
}

// ---- repair ----

void UdpHighway::EnableRepair(ReportHandler onReport) {
  if (repair_.load()) return;
  {
    std::lock_guard lk(reportHandlerMu_);
    if (closed_) return;
    onReport_ = std::move(onReport);
  }
  {
    std::lock_guard lk(histMu_);
    history_ = std::make_unique<FragmentHistory>(kUDPHistoryBytes, kUDPHistoryAge);
  }
  auto rx = std::make_unique<RepairRx>();
  rx->scratch.resize(kUDPResendPerNack);
  rx->lengths.resize(kUDPResendPerNack);
  rx->iov.resize(kUDPResendPerNack);
  rx->msgs.resize(kUDPResendPerNack);
  rx_ = std::move(rx);
  repair_.store(true, std::memory_order_release);  // publishes rx_ and history_
}

UdpHighway::RepairFigures UdpHighway::Figures() const {
  return {resent_.load(), nacks_.load(), refused_.load(), reports_.load()};
}

void UdpHighway::onRepairDatagram(std::span<const std::uint8_t> d, const sockaddr_in& from) {
  if (closed_ || fd_ < 0) return;
  if (seal_) {
    dropUnsealed();
    return;
  }
  takeRepair(d, from);
}

void UdpHighway::takeRepair(std::span<const std::uint8_t> d, const sockaddr_in& from) {
  if (closed_ || fd_ < 0 || !repair_.load(std::memory_order_acquire)) return;
  sockaddr_in peer;
  {
    std::lock_guard lk(mu_);
    // Only the viewer's own address: anyone else could make us send to it.
    if (!peer_ || peer_->sin_addr.s_addr != from.sin_addr.s_addr ||
        peer_->sin_port != from.sin_port) {
      ++refused_;
      return;
    }
    peer = *peer_;
  }
  if (d[2] == 'N') {
    takeNack(d, peer);
  } else {
    takeReport(d, peer);
  }
}

void UdpHighway::takeNack(std::span<const std::uint8_t> d, const sockaddr_in& to) {
  const auto nack = ParseNack(d);
  if (!nack || nack->session != sessionID_) {
    ++refused_;
    return;
  }
  ++nacks_;
  RepairRx& rx = *rx_;
  const auto now = Clock::now();
  double perSecond = kUDPResendPerSecond, burst = kUDPResendBurst;
  if (const std::uint64_t pace = pacer_.Rate(); pace > 0) {
    constexpr double kDatagramBits = (kUDPFragmentHeader + kUDPFragmentPayload) * 8.0;
    perSecond =
        std::min(perSecond, kUDPResendShareOfPace * static_cast<double>(pace) / kDatagramBits);
    burst = std::clamp(perSecond / 10, 4.0, kUDPResendBurst);
  }
  if (rx.refilled != Clock::time_point{}) {
    const double seconds = std::chrono::duration<double>(now - rx.refilled).count();
    rx.tokens += seconds * perSecond;
  }
  rx.tokens = std::min(burst, rx.tokens);
  rx.refilled = now;
  std::size_t n = 0;
  std::array<std::uint32_t, kMaxNackEntries> notVideo;
  std::size_t skips = 0;
  {
    std::lock_guard lk(histMu_);
    auto take = [&](std::uint32_t frame, std::uint32_t index) {
      if (n >= kUDPResendPerNack || rx.tokens < 1) return false;
      const auto datagram = history_->Find(frame, index, now);
      if (datagram.empty()) return true;
      std::memcpy(rx.scratch[n].data(), datagram.data(), datagram.size());
      rx.lengths[n] = datagram.size();
      ++n;
      rx.tokens -= 1;
      return true;
    };
    for (std::size_t e = 0; e < nack->count; ++e) {
      const NackEntry& x = nack->entries[e];
      if (x.first == kNackWholeFrame) {
        const std::uint32_t count = history_->Count(x.frame, now);
        if (count == 0 && history_->Knows(x.frame, now) && rx.tokens >= 1) {
          notVideo[skips++] = x.frame;
          rx.tokens -= 1;
        }
        for (std::uint32_t i = 0; i < count && take(x.frame, i); ++i) {
        }
        continue;
      }
      if (!take(x.frame, x.first)) break;
      for (std::uint32_t k = 0; k < 16; ++k) {
        if ((x.mask >> k & 1) && !take(x.frame, x.first + 1 + k)) break;
      }
    }
  }
  for (std::size_t i = 0; i < skips; ++i) {
    sendReply(encodeNotVideo(sessionID_, notVideo[i]), to);
  }
  if (n == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    rx.iov[i] = {rx.scratch[i].data(), rx.lengths[i]};
    rx.msgs[i].msg_hdr = msghdr{};
    rx.msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    rx.msgs[i].msg_hdr.msg_namelen = sizeof to;
    rx.msgs[i].msg_hdr.msg_iov = &rx.iov[i];
    rx.msgs[i].msg_hdr.msg_iovlen = 1;
  }
  if (seal_ && !seal_->replies.SealBatch({rx.msgs.data(), n})) return;
  // Never waits: a resend that finds no room is simply not made.
  const int sent = ::sendmmsg(fd_, rx.msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
  if (sent > 0) resent_ += static_cast<std::uint64_t>(sent);
  std::size_t bytes = 0;
  for (int i = 0; i < sent; ++i) bytes += rx.lengths[static_cast<std::size_t>(i)];
  pacer_.Charge(bytes, now);  // the writer's next frame waits for them
}

namespace {
// The parity for a smoothed loss share: none on a clean path, then more as loss grows.
ParityMode parityFor(double loss) {
  if (loss < 0.002) return ParityMode::kNone;
  if (loss < 0.02) return ParityMode::kEvery8;
  if (loss < 0.06) return ParityMode::kEvery4;
  return ParityMode::kEvery2;
}
int strength(ParityMode m) {
  switch (m) {
    case ParityMode::kNone: return 0;
    case ParityMode::kEvery8: return 1;
    case ParityMode::kEvery4: return 2;
    case ParityMode::kEvery2: return 3;
  }
  return 1;
}
}  // namespace

void UdpHighway::takeReport(std::span<const std::uint8_t> d, const sockaddr_in& to) {
  const auto report = ParseReport(d);
  RepairRx& rx = *rx_;
  const auto now = Clock::now();
  if (!report || report->session != sessionID_ ||
      (rx.lastReport != Clock::time_point{} && now - rx.lastReport < kUDPReportSpacing)) {
    ++refused_;
    return;
  }
  rx.lastReport = now;
  ++reports_;
  sendReply(encodeEcho(sessionID_, report->viewerMs), to);

  PathReport path;
  path.deliveredBps = std::uint64_t{report->bytes} * 8 * 1000 / report->intervalMs;
  path.rttMs = report->rttMs;
  const double loss =
      report->expected ? static_cast<double>(report->lostBefore) / report->expected : 0;
  path.lossFraction = loss;
  if (report->delayMs != kUnknownDelay) {
    while (!rx.delays.empty() && now - rx.delays.front().first > std::chrono::seconds(5)) {
      rx.delays.pop_front();
    }
    if (rx.delays.size() < 256) rx.delays.emplace_back(now, report->delayMs);
    std::int32_t lowest = report->delayMs;
    for (const auto& [at, v] : rx.delays) lowest = std::min(lowest, v);
    path.delayTrendMs = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(std::int64_t{report->delayMs} - lowest, 0, 60000));
  }

  // Parity follows the loss: up at once, down only after 2 s of less. But not up while a queue
  // stands along the path (the round trip well above its base, or the one-way delay growing):
  // that loss is the queue overflowing, and more parity would only feed it.
  if (report->rttMs && (!rx.minRtt || report->rttMs < rx.minRtt ||
                        now - rx.minRttAt > std::chrono::seconds(10))) {
    rx.minRtt = report->rttMs;
    rx.minRttAt = now;
  }
  const bool queued =
      (report->rttMs && report->rttMs > rx.minRtt + std::max<std::uint32_t>(20, rx.minRtt / 2)) ||
      path.delayTrendMs > 40;
  if (report->expected) rx.loss = loss > rx.loss ? 0.5 * rx.loss + 0.5 * loss : 0.9 * rx.loss + 0.1 * loss;
  const ParityMode want = parityFor(rx.loss);
  const ParityMode have = Parity();
  if (strength(want) > strength(have) && !queued) {
    parityMode_.store(static_cast<std::uint8_t>(want));
    rx.weakerSince = {};
  } else if (strength(want) < strength(have)) {
    if (rx.weakerSince == Clock::time_point{}) rx.weakerSince = now;
    if (now - rx.weakerSince >= std::chrono::seconds(2)) {
      parityMode_.store(static_cast<std::uint8_t>(want));
      rx.weakerSince = {};
    }
  } else {
    rx.weakerSince = {};
  }

  std::lock_guard lk(reportHandlerMu_);
  if (!onReport_) return;
  try {
    onReport_(path);
  } catch (...) {
    LogLine("[Session] UDP report handler failed");
  }
}

std::string getLanIPv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  // connect() on UDP sends nothing: it only asks the routing table for the local address.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  std::string out = "127.0.0.1";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN];
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
      out = text;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace qrc
