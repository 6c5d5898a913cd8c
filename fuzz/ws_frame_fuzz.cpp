// The WebSocket frame codec: the decoder fed in pieces of any size, either way it offers (Feed,
// or PayloadSpace and Commit), must give the frames it gives for the whole input at once; the
// server's frame header must decode to what it encodes; and WSConn's reader, on a socket pair,
// must end on any byte sequence without a reply that is not owed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "fuzz/fuzz_support.h"
#include "transport/ws_proto.h"

namespace {

using qrc::WSFrame;
using qrc::WSFrameDecoder;
using qrc::fuzz::Check;
using qrc::fuzz::Fail;

struct Decoded {
  std::vector<WSFrame> frames;
  bool error = false;
  std::size_t consumed = 0;
};

// Decodes `bytes` in pieces whose sizes come from `cuts` (0 means "through PayloadSpace").
Decoded decode(std::span<const std::uint8_t> bytes, std::string_view cuts) {
  Decoded d;
  WSFrameDecoder dec;
  std::size_t at = 0, cut = 0;
  for (int rounds = 0; rounds < 1 << 20; ++rounds) {
    WSFrame f;
    const auto r = dec.Next(f);
    if (r == WSFrameDecoder::Result::kFrame) {
      Check(f.payload.size() <= qrc::kWSMaxFrameBytes, "frame past the size limit");
      d.frames.push_back(std::move(f));
      continue;
    }
    if (r == WSFrameDecoder::Result::kError) {
      d.error = true;
      break;
    }
    if (at == bytes.size()) break;
    std::size_t piece = bytes.size() - at;
    if (!cuts.empty()) {
      const auto c = static_cast<std::uint8_t>(cuts[cut++ % cuts.size()]);
      piece = c == 0 ? 0 : std::min<std::size_t>(piece, c);
    }
    if (piece == 0) {
      const auto space = dec.PayloadSpace();
      const std::size_t n = std::min(space.size(), bytes.size() - at);
      if (n > 0) {
        std::memcpy(space.data(), bytes.data() + at, n);
        dec.Commit(n);
        at += n;
        continue;
      }
      piece = 1;
    }
    const std::size_t took = dec.Feed(bytes.subspan(at, piece));
    Check(took <= piece, "Feed took more than it was given");
    // Next said it needs more, so the decoder is inside a frame and must take something.
    Check(took > 0, "Feed took nothing while it needed more");
    at += took;
  }
  d.consumed = at;
  return d;
}

bool sameFrames(const Decoded& a, const Decoded& b) {
  if (a.error != b.error || a.frames.size() != b.frames.size()) return false;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    const auto &x = a.frames[i], &y = b.frames[i];
    if (x.opcode != y.opcode || x.fin != y.fin || x.payload != y.payload) return false;
  }
  return true;
}

void connReads(std::span<const std::uint8_t> bytes, std::string_view buffered) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  const int buf = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(sv[1], bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(sv[1], SHUT_WR);
  {
    qrc::WSConn conn(sv[0], std::string(buffered));
    std::size_t replies = 0;
    conn.SetControlReplySink([&](int opcode, std::string) {
      Check(opcode == qrc::kWSOpPong || opcode == qrc::kWSOpClose, "reply that is not owed");
      ++replies;
    });
    qrc::WSConn::Message m;
    for (int i = 0; i < 100000; ++i) {
      if (conn.ReadMessage(m)) break;
      Check(m.opcode != qrc::kWSOpPing && m.opcode != qrc::kWSOpPong, "control frame surfaced");
    }
    Check(replies <= (bytes.size() + buffered.size()) / 2 + 1, "more replies than frames");
  }
  ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qrc::fuzz::ByteReader in(data, size);
  const std::uint8_t mode = in.Byte();
  const std::string_view cuts = in.Take(in.Byte() % 16);
  const std::string_view rest = in.Rest();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rest.data()),
                                            rest.size());

  if (mode % 4 == 3) {
    // The whole input through a connection; a prefix of it as bytes read before the take-over.
    const std::size_t split = cuts.empty() ? 0 : std::min<std::size_t>(cuts.size(), rest.size());
    connReads(bytes.subspan(split), rest.substr(0, split));
    return 0;
  }

  const Decoded whole = decode(bytes, {});
  const Decoded pieces = decode(bytes, cuts.empty() ? std::string_view("\1", 1) : cuts);
  Check(sameFrames(whole, pieces), "pieces decode differently from the whole");

  // The server's own framing of each decoded payload decodes back to it.
  for (const auto& f : whole.frames) {
    const auto h = qrc::EncodeWSFrameHeader(f.opcode, f.payload.size());
    std::vector<std::uint8_t> wire(h.View().begin(), h.View().end());
    wire.insert(wire.end(), f.payload.begin(), f.payload.end());
    const Decoded back = decode(wire, {});
    Check(!back.error && back.frames.size() == 1 && back.frames[0].payload == f.payload &&
              back.frames[0].opcode == (f.opcode & 0x0f) && back.frames[0].fin,
          "encoded header does not decode to its frame");
  }
  return 0;
}
