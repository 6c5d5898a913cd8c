// quelvor-view: a command-line viewer for a remote core session. It prints "hello" and
// "stream_info", writes the video access units as an Annex B stream (a file, or standard
// output for `| ffplay -`), optionally the audio as WAV, and can take media over the UDP
// highway with parity repair, and (unless told not to) with resends on request and receiver
// reports, handing frames on in order; over HTTPS/WSS its datagrams are sealed under the key
// the agent sends in "hello". Tokens, tickets and keys are sent in headers or held, never printed.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <deque>
#include <iostream>
#include <deque>
#include <mutex>
#include <poll.h>
#include <random>
#include <thread>

#include "base/big_endian.h"
#include "base/flags.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "media/unit_trace.h"
#include "viewer/tls_relay.h"
#include "transport/udp_reassembler.h"
#include "transport/udp_repair.h"
#include "transport/udp_sealed_link.h"
#include "viewer/audio_decode.h"
#include "viewer/view_stats.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string readSecret(const std::string& option, const std::string& file, const char* env) {
  if (!option.empty()) return option;
  if (!file.empty()) {
    std::ifstream in(file);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return std::string(qrc::TrimSpace(s));
  }
  const char* e = std::getenv(env);
  return e ? std::string(qrc::TrimSpace(e)) : std::string();
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Per-second figures of what arrived (the picture logic is in view_stats).
struct Stats {
  std::mutex mu;
  qrc::PictureStats pictures;
  qrc::KeyPictureAsker asker;
  std::uint64_t audio = 0;
  // Counts the picture; true when a key picture should be asked for now.
  bool Video(std::span<const std::uint8_t> packet) {
    std::lock_guard lk(mu);
    const std::uint32_t seq = qrc::ReadBigEndian32(&packet[2]);
    const std::uint16_t stamp = qrc::ReadBigEndian16(&packet[6]);
    const std::int64_t now = steadyMs();
    pictures.AddBytes(packet.size());
    pictures.Add(seq, packet[1] & 1, now, qrc::stampDelayMs(nowMs(), stamp));
    return asker.ShouldAsk(pictures.Broken(), now);
  }
  std::string Line() {
    std::lock_guard lk(mu);
    const auto f = pictures.TakeInterval(steadyMs());
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "frames=%llu keys=%llu kbps=%.0f audio=%llu delay_ms(median)=%d decodable=%llu "
                  "freeze_ms=%lld delay_ms(p99)=%d",
                  static_cast<unsigned long long>(f.pictures),
                  static_cast<unsigned long long>(f.keys), f.bytes * 8 / 1000.0,
                  static_cast<unsigned long long>(audio), f.delayP50,
                  static_cast<unsigned long long>(f.decodable), static_cast<long long>(f.freezeMs),
                  f.delayP99);
    audio = 0;
    return buf;
  }
  std::string TotalLine() {
    std::lock_guard lk(mu);
    const auto f = pictures.Total(steadyMs());
    char buf[160];
    std::snprintf(buf, sizeof buf, "frames=%llu decodable=%llu keys=%llu longest_freeze_ms=%lld",
                  static_cast<unsigned long long>(f.pictures),
                  static_cast<unsigned long long>(f.decodable),
                  static_cast<unsigned long long>(f.keys), static_cast<long long>(f.freezeMs));
    return buf;
  }
};

// The audio codec the agent last named in "audio_info" (PCM until it names one), and the
// decoder for Opus. Packets come from the WebSocket or the UDP thread.
struct AudioCodec {
  std::mutex mu;
  std::unique_ptr<qrc::OpusToPCM> opus;
  bool opusNamed = false;
  std::uint64_t undecodable = 0;
};

// One WebSocket connection and its read buffer; a resume moves the session to another.
struct Conn {
  explicit Conn(boost::asio::io_context& ioc) : ws(ioc) {}
  void Close() {
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
  }
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
};

class WavWriter {
 public:
  explicit WavWriter(const std::string& path) : out_(path, std::ios::binary) {}
  void Write(std::span<const std::uint8_t> pcm, std::uint32_t rate, std::uint8_t channels) {
    if (!out_) return;
    if (!started_) {
      rate_ = rate;
      channels_ = channels;
      out_.write(std::string(44, '\0').data(), 44);  // header written at the end
      started_ = true;
    }
    out_.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
    data_ += static_cast<std::uint32_t>(pcm.size());
  }
  ~WavWriter() {
    if (!started_ || !out_) return;
    auto le32 = [&](std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [&](std::uint16_t v) { out_.write(reinterpret_cast<const char*>(&v), 2); };
    out_.seekp(0);
    out_.write("RIFF", 4);
    le32(36 + data_);
    out_.write("WAVEfmt ", 8);
    le32(16);
    le16(1);
    le16(channels_);
    le32(rate_);
    le32(rate_ * channels_ * 2);
    le16(static_cast<std::uint16_t>(channels_ * 2));
    le16(16);
    out_.write("data", 4);
    le32(data_);
  }

 private:
  std::ofstream out_;
  bool started_ = false;
  std::uint32_t rate_ = 0, data_ = 0;
  std::uint8_t channels_ = 2;
};

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", path = "/api/remote/ws", token, tokenFile, ticket, ticketFile;
  std::string out, wav, codec = "h264", tracePath;
  std::int64_t port = 18770, fps = 30, bitrate = 8, monitor = 0, maxW = 0, maxH = 0, seconds = 0;
  std::int64_t opusKbps = 0;
  bool audio = false, udp = false, stats = false, repair = true;
  std::string drop = "0";
  std::string pin;
  bool tls = false;
  bool resume = true;
  qrc::FlagSet flags("quelvor-view");
  flags.String("host", &host, "Agent address");
  flags.Int("port", &port, "Agent TCP port");
  flags.String("path", &path, "Session path");
  flags.String("token", &token, "Local token (prefer --token-file or QUELVOR_VIEW_TOKEN)");
  flags.String("token-file", &tokenFile, "File holding the local token");
  flags.String("ticket", &ticket, "Peer ticket (prefer --ticket-file or QUELVOR_VIEW_TICKET)");
  flags.String("ticket-file", &ticketFile, "File holding a peer ticket");
  flags.String("codec", &codec, "h264 or hevc");
  flags.Int("fps", &fps, "Frames per second asked for");
  flags.Int("bitrate", &bitrate, "Mbit/s asked for");
  flags.Int("monitor", &monitor, "Monitor index");
  flags.Int("max-w", &maxW, "Largest picture width, 0 = any");
  flags.Int("max-h", &maxH, "Largest picture height, 0 = any");
  flags.Bool("audio", &audio, "Ask for audio");
  flags.Int("opus", &opusKbps,
            "Ask for the audio as Opus at this many kbit/s (6..256; implies --audio), 0 = PCM");
  flags.String("out", &out, "Write the video as Annex B here (- for standard output)");
  flags.String("wav", &wav, "Write the audio as WAV here");
  flags.Bool("udp", &udp, "Take media over the UDP highway (sealed with --tls or --pin)");
  flags.String("drop", &drop, "With --udp: fraction of datagrams to discard on purpose");
  flags.Bool("repair", &repair,
             "With --udp: ask for lost fragments again, send receiver reports and hand frames "
             "on in order (--repair=false: parity alone)");
  flags.Bool("resume", &resume,
             "Over a plain WebSocket with media on it: when nothing arrives for 0.8 s, open "
             "new connections until one gets through and move the session there (what the old "
             "one still held is the past); --resume=false keeps to the first connection");
  flags.Bool("stats", &stats,
             "Print figures every second: pictures, decodable ones (reference chain whole since a "
             "key picture), the longest freeze between two decodable ones, and the delay from "
             "the agent's send stamp to arrival (median, 99th percentile; meaningful only when "
             "both machines' clocks agree)");
  flags.String("trace", &tracePath,
               "Write a line per video unit (key, size, arrival in microseconds) here");
  flags.Int("duration", &seconds, "Stop after this many seconds, 0 = never");
  flags.Bool("tls", &tls, "HTTPS/WSS, the certificate checked against the system's roots");
  flags.String("pin", &pin,
               "HTTPS/WSS, taking only the certificate with this SHA-256 (hex, as the agent "
               "logs it)");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case qrc::FlagSet::Result::kHelp:
      std::cout << flags.Usage();
      return 0;
    case qrc::FlagSet::Result::kError:
      std::cerr << flags.Error() << "\n" << flags.Usage();
      return 2;
    case qrc::FlagSet::Result::kOk:
      break;
  }
  // Over TLS the datagrams are sealed too: the agent sends their key in "hello".
  const bool sealUDP = udp && (tls || !pin.empty());
  token = readSecret(token, tokenFile, "QUELVOR_VIEW_TOKEN");
  ticket = readSecret(ticket, ticketFile, "QUELVOR_VIEW_TICKET");
  const double dropFraction = std::atof(drop.c_str());

  std::ofstream videoFile;
  std::ostream* video = nullptr;
  if (out == "-") {
    video = &std::cout;
  } else if (!out.empty()) {
    videoFile.open(out, std::ios::binary);
    video = &videoFile;
  }
  std::unique_ptr<qrc::UnitTrace> trace;
  if (!tracePath.empty() && !(trace = qrc::UnitTrace::Open(tracePath))) {
    std::cerr << "quelvor-view: cannot write " << tracePath << "\n";
    return 1;
  }
  std::unique_ptr<WavWriter> wavOut = wav.empty() ? nullptr : std::make_unique<WavWriter>(wav);
  Stats figures;
  AudioCodec audioCodec;
  // Set once the socket is up: sends "idr" from the socket's own thread.
  std::function<void()> askKeyPicture;
  std::mutex outMu;
  auto onPacket = [&](std::span<const std::uint8_t> p) {
    if (p.size() < 8) return;
    if (p[0] == 'H') {
      const std::int64_t arrived = trace ? qrc::UnixMicros() : 0;
      // Past a gap nothing decodes until the next key picture: ask for one.
      if (figures.Video(p) && askKeyPicture) askKeyPicture();
      std::lock_guard lk(outMu);
      // Under the lock: trace lines and units in the output file keep one order.
      if (trace) trace->Write(qrc::UnitKey(p.subspan(8)), p.size() - 8, {arrived});
      if (video)
        video->write(reinterpret_cast<const char*>(p.data() + 8),
                     static_cast<std::streamsize>(p.size() - 8));
    } else if (p[0] == 'A') {
      {
        std::lock_guard lk(figures.mu);
        ++figures.audio;
      }
      const std::uint32_t rate = qrc::ReadBigEndian32(&p[2]);
      std::lock_guard lk(audioCodec.mu);
      if (!audioCodec.opusNamed) {
        if (wavOut) wavOut->Write(p.subspan(8), rate, p[1]);
      } else if (audioCodec.opus) {
        const auto pcm = audioCodec.opus->Decode(p.subspan(8));
        if (pcm.empty()) {
          ++audioCodec.undecodable;
        } else if (wavOut) {
          wavOut->Write(pcm, static_cast<std::uint32_t>(audioCodec.opus->Rate()),
                        static_cast<std::uint8_t>(audioCodec.opus->Channels()));
        }
      }
    }
  };

  try {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    // The connection the session runs on; a resume moves it to a new one, and handlers of
    // the one before find it is no longer `conn` and stop.
    auto conn = std::make_shared<Conn>(ioc);
    std::unique_ptr<qrc::TlsRelay> relay;
    if (tls || !pin.empty()) {
      auto started = qrc::TlsRelay::Start(host, static_cast<std::uint16_t>(port), pin);
      if (!started.ok()) {
        std::cerr << "quelvor-view: " << started.message() << "\n";
        return 1;
      }
      relay = std::move(started).value();
      // A Unix stream socket under the TCP socket type: Beast only reads, writes and shuts it
      // down, which a stream socket of any family does alike.
      conn->ws.next_layer().assign(tcp::v4(), relay->TakeViewerSocket());
    } else {
      asio::connect(conn->ws.next_layer(), resolver.resolve(host, std::to_string(port)));
    }
    auto prepare = [&](Conn& c) {
      c.ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        if (!token.empty()) req.set("X-Vexa-Token", token);
        if (!ticket.empty()) req.set("X-Vexa-Peer-Ticket", ticket);
      }));
      c.ws.read_message_max(16 << 20);
    };
    prepare(*conn);
    // Over UDP the media do not wait behind the WebSocket, and the TLS relay is one channel.
    const bool resumable = resume && !udp && !relay;
    const std::string query =
        "codec=" + codec + "&fps=" + std::to_string(fps) + "&bitrate=" + std::to_string(bitrate) +
        "&monitor=" + std::to_string(monitor) + "&max_w=" + std::to_string(maxW) +
        "&max_h=" + std::to_string(maxH) + "&audio=" + (audio || opusKbps > 0 ? "1" : "0") +
        (udp ? "&udp=1" : "") + (udp && repair ? "&repair=1" : "") + (sealUDP ? "&seal=1" : "") +
        (opusKbps > 0 ? "&audio_codec=opus&audio_kbps=" + std::to_string(opusKbps) : "") +
        (resumable ? "&resume=1" : "");
    const std::string target = path + "?" + query;
    conn->ws.handshake(host, target);
    const tcp::endpoint agentEndpoint = relay ? tcp::endpoint() : conn->ws.next_layer().remote_endpoint();

    std::atomic<bool> done{false};
    std::thread udpThread, statsThread;
    qrc::UdpReassembler reassembler;
    // Read by the stats thread.
    std::atomic<std::uint64_t> udpFrames{0}, repaired{0}, lost{0}, resent{0}, keyAsks{0};
    std::atomic<bool> repairing{false};
    // What the UDP thread dropped unopened, for the figures (sealed datagrams only).
    std::atomic<bool> sealed{false};
    std::atomic<std::uint64_t> forged{0}, replayed{0}, misshapen{0}, unsealed{0};
    auto sealFigures = [&] {
      return " forged=" + std::to_string(forged.load()) + " replayed=" +
             std::to_string(replayed.load()) + " short=" + std::to_string(misshapen.load()) +
             " unsealed=" + std::to_string(unsealed.load());
    };
    std::string resumeToken;  // the session's, from "hello"; empty when it cannot resume
    // Text messages go out one at a time from the socket's one thread (pings, key requests).
    std::deque<std::string> outbox;
    bool writing = false;
    std::function<void()> pump = [&] {
      if (writing || outbox.empty()) return;
      writing = true;
      conn->ws.text(true);
      conn->ws.async_write(asio::buffer(outbox.front()),
                           [&, c = conn](beast::error_code ec, std::size_t) {
                             writing = false;
                             outbox.pop_front();
                             // A write on a connection left behind ends when it is closed:
                             // what waits goes on the new one.
                             if (!ec || c != conn) pump();
                           });
    };
    auto sendText = [&](std::string text) {
      asio::post(ioc, [&, text = std::move(text)]() mutable {
        if (outbox.size() < 16) outbox.push_back(std::move(text));
        pump();
      });
    };
    auto handle = [&](bool text, std::span<const std::uint8_t> bytes) {
      if (!text) {
        onPacket(bytes);
        return;
      }
      auto msg = qrc::ParseJSON(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!msg || !msg->is_object()) return;
      const std::string type = msg->value("type", "");
      if (type == "hello") {
        // Names this session to the agent from a new connection (never printed).
        resumeToken = resumable ? msg->value("resume_token", "") : "";
        std::cerr << "hello: engine=" << msg->value("engine", "")
                  << " monitor=" << (*msg)["active_monitor"] << " " << (*msg)["width"] << "x"
                  << (*msg)["height"] << "@" << (*msg)["hz"] << " codec=" << msg->value("codec", "")
                  << " udp_port=" << (*msg)["udp_port"] << " monitors=" << (*msg)["monitors"].size()
                  << "\n";
        std::optional<qrc::UdpSealKey> sealKey;
        if (sealUDP) {
          const auto text = msg->find("udp_seal");
          if (text != msg->end() && text->is_string()) {
            sealKey = qrc::UdpSealKey::Decode(text->get_ref<const std::string&>());
          }
          if (!sealKey) {
            // Never in the clear: media keep to the WebSocket, inside TLS.
            std::cerr << "quelvor-view: the agent sent no key for sealed UDP; media stay on the "
                         "WebSocket\n";
          }
        }
        if (udp && !udpThread.joinable() && (!sealUDP || sealKey)) {
          // Only an agent that says it took the request repairs; with any other the viewer
          // keeps to parity.
          repairing = repair && msg->value("udp_repair", 0) >= 1;
          sealed = sealKey.has_value();
          const int uport = msg->value("udp_port", 0);
          const std::uint32_t session = msg->value("udp_session", 0u);
          // The agent's address as the WebSocket reached it (through the relay: the host's).
          beast::error_code addrError;
          auto agent = conn->ws.next_layer().remote_endpoint(addrError).address();
          if (relay) {
            beast::error_code resolveError;
            for (const auto& e : resolver.resolve(tcp::v4(), host, "", resolveError)) {
              agent = e.endpoint().address();
              break;
            }
          }
          udpThread = std::thread([&, uport, session, agent, sealKey] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(uport));
            if (agent.is_v4()) {
              const auto b = agent.to_v4().to_bytes();
              std::memcpy(&to.sin_addr, b.data(), 4);
            } else {
              ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(),
                          &to.sin_addr);
            }
            // Connected: the kernel passes only datagrams from the agent's address and port,
            // so no one else can feed the reassembler.
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            timeval tv{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const int rcvbuf = 8 << 20;  // a key frame arrives as one burst of datagrams
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
            std::uint8_t ka[8] = {'Q',
                                  'V',
                                  'U',
                                  'P',
                                  std::uint8_t(session >> 24),
                                  std::uint8_t(session >> 16),
                                  std::uint8_t(session >> 8),
                                  std::uint8_t(session)};
            // Sealed: everything sent is sealed, everything taken is opened first.
            std::optional<qrc::SealedSender> sealer;
            std::optional<qrc::SealedReceiver> opener;
            if (sealKey) {
              sealer.emplace(*sealKey, qrc::SealDirection::kToAgent, session, 0);
              opener.emplace(*sealKey, qrc::SealDirection::kToViewer, session);
            }
            auto sendOut = [&](std::span<const std::uint8_t> datagram) {
              if (sealer) datagram = sealer->SealOne(datagram);
              if (!datagram.empty()) ::send(fd, datagram.data(), datagram.size(), 0);
            };
            std::mt19937 rng(7);
            std::uniform_real_distribution<double> coin(0, 1);
            auto lastKa = std::chrono::steady_clock::time_point{};
            auto lastReport = std::chrono::steady_clock::now();
            std::unique_ptr<qrc::RepairReceiver> rr;
            if (repairing) rr = std::make_unique<qrc::RepairReceiver>(session);
            std::uint8_t d[2048];
            while (!done) {
              auto now = std::chrono::steady_clock::now();
              if (now - lastKa > std::chrono::seconds(1)) {
                sendOut(ka);
                lastKa = now;
              }
              // With repair the timers run every 2 ms (reorder wait, asking again, deadlines).
              pollfd p{fd, POLLIN, 0};
              ::poll(&p, 1, rr ? 2 : 200);
              for (int k = 0; k < 256; ++k) {
                const ssize_t n = ::recv(fd, d, sizeof d, MSG_DONTWAIT);
                if (n <= 0) break;
                if (coin(rng) < dropFraction) continue;
                std::span<const std::uint8_t> datagram(d, static_cast<std::size_t>(n));
                if (opener) {
                  datagram = opener->Open(datagram);
                  const auto drops = opener->Drops();
                  forged = drops.forged;
                  replayed = drops.replayed;
                  misshapen = drops.shortOnes;
                  unsealed = drops.unsealed;
                  if (datagram.empty()) continue;
                }
                if (rr) {
                  rr->Add(datagram, std::chrono::steady_clock::now(), nowMs());
                  continue;
                }
                auto f = reassembler.Add(datagram);
                lost = reassembler.Lost();
                if (f) {
                  ++udpFrames;
                  repaired += f->repaired;
                  onPacket(f->bytes);
                }
              }
              if (!rr) continue;
              now = std::chrono::steady_clock::now();
              for (const auto& nack : rr->Poll(now)) sendOut(nack);
              while (auto f = rr->Next()) {
                ++udpFrames;
                onPacket(f->bytes);
              }
              // A picture given up breaks the pictures after it: ask for a key picture, at
              // most every 300 ms. The report goes at once then: after an outage the agent
              // takes the first report for a key request, and it comes ahead of the "idr",
              // which waits behind the WebSocket's backed-off retransmissions.
              const bool wantKey = rr->TakeKeyRequest(now, std::chrono::milliseconds(300));
              if (wantKey || now - lastReport >= std::chrono::milliseconds(200)) {
                const auto report = rr->Report(now, static_cast<std::uint32_t>(nowMs()));
                sendOut(report);
                lastReport = now;
              }
              if (wantKey) {
                ++keyAsks;
                sendText(R"({"type":"idr"})");
              }
              const auto& t = rr->Totals();
              repaired = t.byParity;
              resent = t.byResend;
              lost = t.givenUp;
            }
            ::close(fd);
          });
        }
        if (stats && !statsThread.joinable()) {
          statsThread = std::thread([&] {
            while (!done) {
              std::this_thread::sleep_for(std::chrono::seconds(1));
              std::cerr << "stats: " << figures.Line();
              if (udp) {
                std::cerr << " udp_frames=" << udpFrames.load() << " repaired=" << repaired.load()
                          << " lost=" << lost.load();
                if (repairing) std::cerr << " resent=" << resent.load() << " idr=" << keyAsks.load();
                if (sealed) std::cerr << sealFigures();
              }
              std::cerr << "\n";
            }
          });
        }
      } else if (type == "stream_info") {
        std::cerr << "stream_info: capture=" << msg->value("capture", "")
                  << " codec=" << msg->value("codec", "") << " " << (*msg)["width"] << "x"
                  << (*msg)["height"] << " fps=" << (*msg)["fps"]
                  << " bitrate=" << (*msg)["bitrate"] << "\n";
      } else if (type == "audio_info") {
        std::cerr << type << ": " << qrc::EncodeJSON(*msg).value_or("") << "\n";
        const auto codec = msg->find("codec");
        const auto rate = msg->find("rate");
        const auto channels = msg->find("channels");
        std::lock_guard lk(audioCodec.mu);
        audioCodec.opusNamed = codec != msg->end() && *codec == "opus";
        audioCodec.opus.reset();
        if (audioCodec.opusNamed && rate != msg->end() && rate->is_number_integer() &&
            channels != msg->end() && channels->is_number_integer()) {
          audioCodec.opus = qrc::OpusToPCM::Create(rate->get<std::int64_t>(),
                                                   channels->get<int>());
        }
      } else if (type != "pong") {
        std::cerr << type << ": " << qrc::EncodeJSON(*msg).value_or("") << "\n";
      }
    };

    // One thread drives the socket: reads, and a ping every 2 s, which the agent needs to see
    // (it ends a session that stays silent) even when all media come over UDP.
    asio::steady_timer pinger(ioc), watch(ioc), ender(ioc);
    askKeyPicture = [&] { sendText(R"({"type":"idr"})"); };
    std::function<void()> schedulePing = [&] {
      pinger.expires_after(std::chrono::seconds(2));
      pinger.async_wait([&](beast::error_code ec) {
        if (ec) return;
        sendText(R"({"type":"ping","t":)" + std::to_string(nowMs()) + "}");
        schedulePing();
      });
    };

    // The resume: connection attempts while the path is out, the first through wins.
    std::vector<std::shared_ptr<Conn>> attempts;
    bool rescuing = false, finished = false, pinged = false;
    auto lastData = std::chrono::steady_clock::now(), rescueSince = lastData;
    auto dropAttempts = [&] {
      for (auto& a : attempts) a->Close();
      attempts.clear();
      rescuing = false;
    };
    // Ends everything the loop waits on, so that it returns.
    auto finish = [&] {
      finished = true;
      dropAttempts();
      pinger.cancel();
      watch.cancel();
      ender.cancel();
      conn->Close();
    };
    std::function<void(std::shared_ptr<Conn>)> readNext = [&](std::shared_ptr<Conn> c) {
      c->ws.async_read(c->buf, [&, c](beast::error_code ec, std::size_t) {
        if (c != conn) return;  // left behind by a resume
        if (ec) {
          // Lost while a new one is sought: the search goes on (and has its own end).
          if (!rescuing) finish();
          return;
        }
        lastData = std::chrono::steady_clock::now();
        pinged = false;
        const auto data = c->buf.cdata();
        // Even when the old path comes back first the search goes on: TCP delivers what it
        // held before anything new, the past, which is not shown meanwhile.
        if (!rescuing || c->ws.got_text()) {
          handle(c->ws.got_text(), {static_cast<const std::uint8_t*>(data.data()), data.size()});
        }
        c->buf.clear();
        readNext(c);
      });
    };
    auto moveTo = [&](const std::shared_ptr<Conn>& c) {
      std::erase(attempts, c);
      dropAttempts();
      const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - lastData);
      std::cerr << "resumed: on a new connection after " << silent.count() << " ms without data\n";
      const std::string old = resumeToken;
      resumeToken.clear();
      conn->Close();
      conn = c;
      lastData = std::chrono::steady_clock::now();
      {
        // The new session numbers its pictures from the start, beginning with a key picture.
        std::lock_guard lk(figures.mu);
        figures.pictures.NewStream();
      }
      // What waited was for the old session; a write still on the old connection ends as it
      // closes, and then the new one's queue goes.
      if (writing) {
        outbox.erase(std::next(outbox.begin()), outbox.end());
      } else {
        outbox.clear();
      }
      outbox.push_back(R"({"type":"resume","token":")" + old + R"("})");
      pump();
      readNext(conn);
    };
    auto attempt = [&] {
      // One every 50 ms, each given a second (a few round trips on a long path): a SYN sent
      // while the path is out is lost, and the kernel would send it again only a second later.
      if (attempts.size() >= 20) {
        attempts.front()->Close();
        attempts.erase(attempts.begin());
      }
      auto c = std::make_shared<Conn>(ioc);
      prepare(*c);
      attempts.push_back(c);
      c->ws.next_layer().async_connect(agentEndpoint, [&, c](beast::error_code ec) {
        if (ec || std::find(attempts.begin(), attempts.end(), c) == attempts.end()) return;
        c->ws.async_handshake(host, target, [&, c](beast::error_code ec2) {
          if (std::find(attempts.begin(), attempts.end(), c) == attempts.end()) return;
          if (ec2) {
            std::erase(attempts, c);
            return;
          }
          moveTo(c);
        });
      });
    };
    // Every 50 ms: a ping once the connection is quiet, a search once it is silent.
    std::function<void()> scheduleWatch = [&] {
      watch.expires_after(std::chrono::milliseconds(50));
      watch.async_wait([&](beast::error_code ec) {
        if (ec || finished) return;
        const auto now = std::chrono::steady_clock::now();
        const auto silent = now - lastData;
        if (silent >= std::chrono::milliseconds(250) && !pinged) {
          // A still desktop sends no pictures: only an unanswered ping says the path is out.
          sendText(R"({"type":"ping","t":)" + std::to_string(nowMs()) + "}");
          pinged = true;
        }
        if (!rescuing && !resumeToken.empty() && silent >= std::chrono::milliseconds(800)) {
          rescuing = true;
          rescueSince = now;
        }
        if (rescuing && silent < std::chrono::milliseconds(500) &&
            now - rescueSince > std::chrono::seconds(3)) {
          // No new connection got through, and the old one carries the session again.
          dropAttempts();
        }
        if (rescuing) {
          if (now - rescueSince > std::chrono::seconds(20)) {
            std::cerr << "quelvor-view: no new connection got through in 20 s; giving up\n";
            finish();
            return;
          }
          attempt();
        }
        scheduleWatch();
      });
    };
    if (seconds > 0) {
      // Media may all come over UDP, leaving the WebSocket read waiting: end it from here.
      ender.expires_after(std::chrono::seconds(seconds));
      ender.async_wait([&](beast::error_code ec) {
        if (!ec) finish();
      });
    }
    readNext(conn);
    schedulePing();
    if (resumable) scheduleWatch();
    ioc.run();
    done = true;
    if (udpThread.joinable()) udpThread.join();
    if (statsThread.joinable()) statsThread.join();
    if (stats) std::cerr << "stats total: " << figures.TotalLine() << "\n";
    if (opusKbps > 0) {
      std::lock_guard lk(audioCodec.mu);
      if (audioCodec.undecodable) {
        std::cerr << "audio: " << audioCodec.undecodable << " Opus packets did not decode\n";
      }
    }
    if (udp) {
      std::cerr << "udp: frames=" << udpFrames.load() << " repaired=" << repaired.load()
                << " lost=" << lost.load();
      if (repairing) std::cerr << " resent=" << resent.load() << " idr=" << keyAsks.load();
      if (sealed) std::cerr << sealFigures();
      std::cerr << "\n";
    }

  } catch (const std::exception& e) {
    std::cerr << "quelvor-view: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
