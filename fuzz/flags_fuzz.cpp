// The agent's command line: the same flags as start-up declares, arguments split at NUL bytes.
// Whatever the arguments, parsing ends with a verdict, an error names itself, and the UDP port
// derived from an accepted command line is either the one asked for or none at all (0: the
// system picks), never a number that wrapped round into another port.
#include <limits>

#include "base/flags.h"
#include "fuzz/fuzz_support.h"
#include "http/http.h"
#include "service/process_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qrc::fuzz::Check;
  qrc::fuzz::ByteReader in(data, size);
  std::vector<std::string> args;
  for (auto a : qrc::fuzz::SplitAll(in.Rest(), '\0')) args.emplace_back(a);
  if (size == 0) args.clear();

  std::int64_t port = qrc::kDefaultPort, udpPort = 0;
  std::string host = "0.0.0.0", token, userHome;
  bool service = false, worker = false;
  qrc::FlagSet flags("quelvor-remote-core");
  flags.Int("port", &port, "HTTP/WS listen port");
  flags.Int("udp-port", &udpPort, "UDP Highway listen port (default: port - 1)");
  flags.String("host", &host, "Listen bind address");
  flags.String("token", &token, "Optional extra bearer token");
  flags.Bool("service", &service, "service");
  flags.Bool("worker", &worker, "worker");
  flags.String("user-home", &userHome, "home");

  switch (flags.Parse(args)) {
    case qrc::FlagSet::Result::kHelp:
      Check(!flags.Usage().empty(), "empty usage");
      return 0;
    case qrc::FlagSet::Result::kError:
      Check(!flags.Error().empty(), "error without a message");
      return 0;
    case qrc::FlagSet::Result::kOk:
      break;
  }
  Check(flags.Error().empty(), "accepted with an error set");
  // Start-up wipes the token where its places say: they must hold it, and nothing but it.
  const auto places = flags.ValuePlaces("token");
  for (const auto& p : places) {
    Check(p.arg < args.size() && p.offset <= args[p.arg].size(), "token place outside the args");
  }
  if (!places.empty()) {
    Check(args[places.back().arg].substr(places.back().offset) == token,
          "token place does not hold the token", token);
  }
  const int udp = qrc::UDPPortFor(port, udpPort);
  if (udpPort > 0) {
    Check(udp == udpPort || udp == 0, "UDP port wrapped round", std::to_string(udpPort));
  } else if (port > 1 && port <= 65535) {
    Check(udp == port - 1, "UDP port is not the one below the TCP port");
  }
  Check(udp >= 0 && udp <= 65535, "UDP port outside the port range", std::to_string(udp));

  // The listen address start-up builds from the flags splits back into the same host.
  std::string h, p;
  const std::string address = host + ":" + std::to_string(port);
  if (qrc::http::SplitHostPort(address, h, p).ok()) {
    Check(p == std::to_string(port), "listen address split at the wrong colon", address);
  }
  return 0;
}
