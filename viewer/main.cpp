// quelvor-view: a command-line viewer for a remote core session. It prints "hello" and
// "stream_info", writes the video access units as an Annex B stream (a file, or standard
// output for `| ffplay -`), optionally the audio as WAV, and can take media over the UDP
// highway with parity repair. Tokens and tickets are sent in headers and never printed.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "base/flags.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "media/unit_trace.h"
#include "viewer/tls_relay.h"
#include "transport/udp_reassembler.h"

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

// Per-second figures of what arrived.
struct Stats {
  std::mutex mu;
  std::uint64_t frames = 0, keys = 0, bytes = 0, audio = 0;
  std::vector<int> delays;  // ms between a packet's stamp and its arrival
  void Video(std::span<const std::uint8_t> packet) {
    std::lock_guard lk(mu);
    ++frames;
    keys += packet[1] & 1;
    bytes += packet.size();
    const int stamp = packet[6] << 8 | packet[7];
    delays.push_back(static_cast<int>((nowMs() - stamp) & 0xFFFF));
  }
  std::string Line() {
    std::lock_guard lk(mu);
    std::sort(delays.begin(), delays.end());
    const int median = delays.empty() ? 0 : delays[delays.size() / 2];
    char buf[160];
    std::snprintf(buf, sizeof buf, "frames=%llu keys=%llu kbps=%.0f audio=%llu delay_ms(median)=%d",
                  static_cast<unsigned long long>(frames), static_cast<unsigned long long>(keys),
                  bytes * 8 / 1000.0, static_cast<unsigned long long>(audio), median);
    frames = keys = bytes = audio = 0;
    delays.clear();
    return buf;
  }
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
  bool audio = false, udp = false, stats = false;
  std::string drop = "0";
  std::string pin;
  bool tls = false;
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
  flags.String("out", &out, "Write the video as Annex B here (- for standard output)");
  flags.String("wav", &wav, "Write the audio as WAV here");
  flags.Bool("udp", &udp, "Take media over the UDP highway");
  flags.String("drop", &drop, "With --udp: fraction of datagrams to discard on purpose");
  flags.Bool("stats", &stats, "Print figures every second");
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
  if ((tls || !pin.empty()) && udp) {
    // Datagrams are not sealed yet: media over UDP would cross the network in the clear.
    std::cerr << "quelvor-view: --udp does not go with --tls or --pin yet\n";
    return 2;
  }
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
  std::mutex outMu;
  auto onPacket = [&](std::span<const std::uint8_t> p) {
    if (p.size() < 8) return;
    if (p[0] == 'H') {
      const std::int64_t arrived = trace ? qrc::unixMicros() : 0;
      figures.Video(p);
      std::lock_guard lk(outMu);
      // Under the lock: trace lines and units in the output file keep one order.
      if (trace) trace->Write(qrc::unitKey(p.subspan(8)), p.size() - 8, {arrived});
      if (video)
        video->write(reinterpret_cast<const char*>(p.data() + 8),
                     static_cast<std::streamsize>(p.size() - 8));
    } else if (p[0] == 'A') {
      {
        std::lock_guard lk(figures.mu);
        ++figures.audio;
      }
      const std::uint32_t rate = std::uint32_t{p[2]} << 24 | p[3] << 16 | p[4] << 8 | p[5];
      if (wavOut) wavOut->Write(p.subspan(8), rate, p[1]);
    }
  };

  try {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    websocket::stream<tcp::socket> ws(ioc);
    std::unique_ptr<qrc::TlsRelay> relay;
    if (tls || !pin.empty()) {
      std::string err;
      relay = qrc::TlsRelay::Start(host, static_cast<std::uint16_t>(port), pin, err);
      if (!relay) {
        std::cerr << "quelvor-view: " << err << "\n";
        return 1;
      }
      ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), relay->LocalPort()));
    } else {
      asio::connect(ws.next_layer(), resolver.resolve(host, std::to_string(port)));
    }
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      if (!token.empty()) req.set("X-Vexa-Token", token);
      if (!ticket.empty()) req.set("X-Vexa-Peer-Ticket", ticket);
    }));
    ws.read_message_max(16 << 20);
    const std::string query =
        "codec=" + codec + "&fps=" + std::to_string(fps) + "&bitrate=" + std::to_string(bitrate) +
        "&monitor=" + std::to_string(monitor) + "&max_w=" + std::to_string(maxW) +
        "&max_h=" + std::to_string(maxH) + "&audio=" + (audio ? "1" : "0") + (udp ? "&udp=1" : "");
    ws.handshake(host, path + "?" + query);

    std::atomic<bool> done{false};
    std::thread udpThread, statsThread, timer;
    if (seconds > 0) {
      // Media may all come over UDP, leaving the WebSocket read waiting: end it from here.
      timer = std::thread([&, fd = ws.next_layer().native_handle()] {
        for (int i = 0; i < seconds * 10 && !done; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::shutdown(fd, SHUT_RDWR);
      });
    }
    qrc::UdpReassembler reassembler;
    std::atomic<std::uint64_t> udpFrames{0}, repaired{0}, lost{0};  // read by the stats thread
    beast::flat_buffer buf;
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
        std::cerr << "hello: engine=" << msg->value("engine", "")
                  << " monitor=" << (*msg)["active_monitor"] << " " << (*msg)["width"] << "x"
                  << (*msg)["height"] << "@" << (*msg)["hz"] << " codec=" << msg->value("codec", "")
                  << " udp_port=" << (*msg)["udp_port"] << " monitors=" << (*msg)["monitors"].size()
                  << "\n";
        if (udp && !udpThread.joinable()) {
          const int uport = msg->value("udp_port", 0);
          const std::uint32_t session = msg->value("udp_session", 0u);
          // The agent's address as the WebSocket reached it.
          beast::error_code addrError;
          const auto agent = ws.next_layer().remote_endpoint(addrError).address();
          udpThread = std::thread([&, uport, session, agent] {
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
            std::mt19937 rng(7);
            std::uniform_real_distribution<double> coin(0, 1);
            auto lastKa = std::chrono::steady_clock::time_point{};
            std::uint8_t d[2048];
            while (!done) {
              if (std::chrono::steady_clock::now() - lastKa > std::chrono::seconds(1)) {
                ::send(fd, ka, sizeof ka, 0);
                lastKa = std::chrono::steady_clock::now();
              }
              const ssize_t n = ::recv(fd, d, sizeof d, 0);
              if (n <= 0 || coin(rng) < dropFraction) continue;
              auto f = reassembler.Add({d, static_cast<std::size_t>(n)});
              lost = reassembler.Lost();
              if (f) {
                ++udpFrames;
                repaired += f->repaired;
                onPacket(f->bytes);
              }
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
      } else if (type != "pong") {
        std::cerr << type << ": " << qrc::EncodeJSON(*msg).value_or("") << "\n";
      }
    };

    // One thread drives the socket: reads, and a ping every 2 s, which the agent needs to see
    // (it ends a session that stays silent) even when all media come over UDP.
    asio::steady_timer pinger(ioc);
    std::string pingText;
    bool writing = false;
    std::function<void()> schedulePing = [&] {
      pinger.expires_after(std::chrono::seconds(2));
      pinger.async_wait([&](beast::error_code ec) {
        if (ec) return;
        if (!writing) {
          writing = true;
          pingText = R"({"type":"ping","t":)" + std::to_string(nowMs()) + "}";
          ws.text(true);
          ws.async_write(asio::buffer(pingText),
                         [&](beast::error_code, std::size_t) { writing = false; });
        }
        schedulePing();
      });
    };
    std::function<void()> readNext = [&] {
      ws.async_read(buf, [&](beast::error_code ec, std::size_t) {
        if (ec) {
          pinger.cancel();
          return;
        }
        const auto data = buf.cdata();
        handle(ws.got_text(), {static_cast<const std::uint8_t*>(data.data()), data.size()});
        buf.clear();
        readNext();
      });
    };
    readNext();
    schedulePing();
    ioc.run();
    done = true;
    if (timer.joinable()) timer.join();
    if (udpThread.joinable()) udpThread.join();
    if (statsThread.joinable()) statsThread.join();
    if (udp) {
      std::cerr << "udp: frames=" << udpFrames.load() << " repaired=" << repaired.load()
                << " lost=" << lost.load() << "\n";
    }

  } catch (const std::exception& e) {
    std::cerr << "quelvor-view: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
