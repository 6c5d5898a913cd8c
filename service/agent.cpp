#include "service/agent.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "admission/authenticate.h"
#include "admission/credential_slots.h"
#include "admission/guard.h"
#include "admission/token_store.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/strings.h"
#include "engine/desktop_probes.h"
#include "engine/engine_linux.h"
#include "http/http_server.h"
#include "kvm/kvm.h"
#include "peer/peer_ticket.h"
#include "service/endpoints.h"
#include "service/manifest.h"
#include "service/process_info.h"
#include "service/service_unix.h"
#include "service/tls_identity.h"
#include "session/session.h"
#include "session/uac_bridge.h"
#include "vdd/vdd_count.h"
#include "wayland/wayland_portal_linux.h"
#include "web/web_viewer.h"

namespace qrc {
namespace {

struct CommandLine {
  std::int64_t port = kDefaultPort;
  std::int64_t udpPort = 0;
  std::string host = "0.0.0.0";
  std::string token;
  bool service = false;
  bool worker = false;
  std::string userHome;
  std::string tls = "auto";
  std::string tlsCert;
  std::string tlsKey;
  bool liveEncoder = true;
};

// What one credential (a local token, a peer ticket) and everyone together may hold open: a
// viewer per monitor of a large desk for one caller, and as many sessions (each with its
// encoder, recorder and threads) as a desktop carries; one KVM link drives the machine, so a
// second is only a reconnect that overlaps the end of the first.
constexpr CredentialSlots::Limits kSessionSlots{.perCredential = 4, .overall = 24};
constexpr CredentialSlots::Limits kKVMSlots{.perCredential = 2, .overall = 4};

const char* boolText(bool b) {
  return b ? "true" : "false";
}

// Sessions that took their connections over may still be running; they end with the process
// rather than watching the objects they use being destroyed under them.
[[noreturn]] void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Overwrites each value of the token option in the process's argument memory, which the
// kernel shows to every local user as /proc/PID/cmdline. The bytes become NULs: the argument
// list keeps its length and layout, only the secret is gone.
void wipeTokenArguments(const FlagSet& flags, const std::vector<std::string>& args,
                        char** argvMemory) {
  if (!argvMemory) return;
  for (const auto& place : flags.ValuePlaces("token")) {
    if (place.arg >= args.size() || place.offset > args[place.arg].size()) continue;
    char* const value = argvMemory[place.arg] + place.offset;
    volatile char* p = value;  // stores the compiler may not drop as dead
    for (std::size_t i = 0, n = args[place.arg].size() - place.offset; i < n; ++i) p[i] = '\0';
  }
}

// The home of the agent's own user: the one named on the command line, else HOME, else the
// user database's.
std::string agentHome(const std::string& userHome) {
  if (!TrimSpace(userHome).empty()) return std::string(TrimSpace(userHome));
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir) {
    return pw.pw_dir;
  }
  return "/";
}

}  // namespace

int RunAgent(const std::vector<std::string>& args, const RouteHook& extraRoutes,
             char** argvMemory) {
  // Before any thread or child exists: children must never inherit the local token.
  const std::string envToken = TakeTokenFromEnvironment();
  PreventBusAutolaunch();
  CommandLine cl;
  FlagSet flags("quelvor-remote-core");
  flags.Int("port", &cl.port, "HTTP/WS listen port");
  flags.Int("udp-port", &cl.udpPort, "UDP Highway listen port (default: port - 1)");
  flags.String("host", &cl.host, "Listen bind address");
  flags.String("token", &cl.token,
               "Optional extra bearer token (other local users can see it while the agent "
               "starts; the token file ~/.quelvor_standalone/token.txt is the safe way)");
  flags.Bool("service", &cl.service,
             "Run as Windows SYSTEM Service supervisor (QuelvorRemoteCoreSvc)");
  flags.Bool("worker", &cl.worker,
             "Internal: run inside active console session spawned by SYSTEM Service");
  flags.String("user-home", &cl.userHome,
               "Interactive user profile directory for token & manifest discovery");
  flags.String("tls", &cl.tls,
               "TLS on the listen port: auto serves HTTPS/WSS and plain HTTP/WS side by side; "
               "require serves plain HTTP/WS to loopback callers only (others get 403); off "
               "serves plain only and makes no certificate");
  flags.String("tls-cert", &cl.tlsCert,
               "PEM certificate (chain) to serve instead of the self-signed one made at first "
               "start in ~/.quelvor_standalone/tls_cert.pem (with -tls-key)");
  flags.String("tls-key", &cl.tlsKey, "PEM private key of -tls-cert");
  flags.Bool("live-encoder", &cl.liveEncoder,
             "On X11, encode with GStreamer's x264enc in a helper that answers key requests with "
             "the next picture and takes new bit rates live (needs PyGObject with GStreamer; "
             "without it, or with -live-encoder=false, ffmpeg grabs, started again for each)");
  const auto parsed = flags.Parse(args);
  wipeTokenArguments(flags, args, argvMemory);
  switch (parsed) {
    case FlagSet::Result::kHelp:
      std::cout << flags.Usage() << std::flush;
      return 0;
    case FlagSet::Result::kError:
      std::cerr << flags.Error() << "\n" << flags.Usage() << std::flush;
      return 2;
    case FlagSet::Result::kOk:
      break;
  }
  const auto tlsMode = http::ParseTlsMode(cl.tls);
  if (!tlsMode) {
    std::cerr << "invalid value \"" << cl.tls << "\" for flag -tls: want auto, require or off\n"
              << flags.Usage() << std::flush;
    return 2;
  }
  fixUDPPort(UDPPortFor(cl.port, cl.udpPort));

  if (cl.service) {
    LogLine("[QuelvorRemoteCore] Service error: " +
            runWindowsService(cl.port, cl.host, cl.token, cl.userHome));
    return 1;
  }

  InstallDeploymentSettings(LoadDeploymentSettings());
  auto loadedKeys = LoadTrustedKeys();
  if (!loadedKeys.ok()) {
    LogLineStderr("[QuelvorRemoteCore] " + loadedKeys.message());
    exitProcess(1);
  }
  InstallTrustedKeys(std::move(loadedKeys).value());

  NativeEngine* engine = InitNativeEngine();
  // The capture paths, tried in this order for every video stream. The live encoder may be
  // left out (-live-encoder=false): the grab behind it then takes every X11 stream.
  CapturePathTable paths{GnomeVirtualMonitorPath(), WaylandPortalPath()};
  if (cl.liveEncoder) paths.push_back(X11LiveEncoderPath());
  paths.push_back(X11GrabPath());
  engine->setCapturePaths(std::move(paths));
  engine->setShutdownHook([] {
    // A change of virtual displays holds the lock across its tools; each has a deadline (and
    // at the end of the process they are killed at once), but the exit never waits beyond one.
    if (auto op = TryLockVddOperations(DesktopToolDeadline()); op.owns_lock()) {
      ShutdownGnomeVDDDaemonLocked();
    }
  });
  const bool engineLoaded = engine->Loaded();
  const bool runningAsSystem = false;

  TokenStore tokens({.extraToken = cl.token, .userHome = cl.userHome, .envToken = envToken});
  tokens.Reload();

  UACBridge uac(tokens.UacToken());

  // The certificate before the manifest, which names its fingerprint for local front ends.
  std::optional<TlsIdentity> tls;
  if (*tlsMode != http::TlsMode::kOff) {
    bool refused = false;
    auto loaded = loadTlsIdentity(cl.tlsCert, cl.tlsKey, agentHome(cl.userHome), localHostNames(),
                                  localAddresses(), refused);
    const std::string err = loaded.message();
    if (loaded.ok()) tls = std::move(loaded).value();
    // A key or certificate that is there but may not be used always stops the start; a pair
    // that cannot be made or kept (a linked or read-only folder) only where TLS is required.
    if (!tls && (refused || *tlsMode == http::TlsMode::kRequire)) {
      LogLine("[QuelvorRemoteCore] TLS error: " + err);
      if (cl.worker) LogLineStderr("[QuelvorRemoteCore] TLS error: " + err);
      exitProcess(1);
    }
    if (!tls) LogLine("[QuelvorRemoteCore] TLS off: " + err);
  }
  if (tls) {
    LogLine("[QuelvorRemoteCore] TLS certificate SHA-256 fingerprint " + tls->fingerprint + " (" +
            tls->where + (tls->created ? ", made now" : "") + ")");
  }

  writeAddonManifest(cl.port, engineLoaded, runningAsSystem, cl.userHome,
                     "/home", tls ? tls->fingerprint : std::string());

  if (cl.worker) {
    LogLineStderr("[QuelvorRemoteCore] Worker PID " + std::to_string(::getpid()) + " ready (v" +
                  std::string(kVersion) + ", native_cpp=" + boolText(engineLoaded) + ", system=" +
                  boolText(runningAsSystem) + ", tokens=" + std::to_string(tokens.Count()) +
                  ", port=" + std::to_string(cl.port) + ")");
  }

  http::Router router;
  registerControlRoutes(router, tokens, engine, cl.port);
  SessionDeps sessionDeps{engine, &PeerRegistry()};
  sessionDeps.udpPort = fixedUDPPort();
  // Each holds a slot from before the upgrade until its handler ends.
  CredentialSlots sessionSlots(kSessionSlots);
  CredentialSlots kvmSlots(kKVMSlots);
  const http::Handler session = [&tokens, &uac, &sessionDeps, &sessionSlots](
                                    http::ResponseWriter& w, http::Request& r) {
    auto auth = AuthenticateRequest(&tokens, r);
    if (!auth.admitted) return http::Error(w, "unauthorized", 401);
    auto slot = sessionSlots.TryTake(CredentialOf(r, auth.grant));
    if (!slot) return RefuseTooMany(w);
    HandleRemoteWS(w, r, &uac, std::move(auth.grant), sessionDeps);
  };
  for (const char* path : {"/api/remote/ws", "/api/vexa/remote/ws", "/api/mobile/remote/ws"}) {
    router.Handle(path, session);
  }
  const KVMDeps kvmDeps = DefaultKVMDeps(fixedUDPPort(), std::string(kVersion));
  const http::Handler kvm = [&tokens, &kvmDeps, &kvmSlots](http::ResponseWriter& w,
                                                           http::Request& r) {
    auto auth = AuthenticateRequest(&tokens, r);
    if (!auth.admitted) return http::Error(w, "unauthorized", 401);
    auto slot = kvmSlots.TryTake(CredentialOf(r, auth.grant));
    if (!slot) return RefuseTooMany(w);
    HandleRemoteKVM(w, r, std::move(auth.grant), kvmDeps);
  };
  for (const char* path : {"/api/remote/kvm", "/api/vexa/remote/kvm"}) router.Handle(path, kvm);
  RegisterWebViewerRoutes(router);
  if (extraRoutes) extraRoutes(router, tokens);
  rcSecurityGuard guard;
  http::ServerOptions serverOptions;
  if (tls) {
    serverOptions.tlsMode = *tlsMode;
    serverOptions.tls = tls->context;
  }
  http::Server server(
      guard.wrap([&router](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); }),
      serverOptions);

  auto fail = [&](const std::string& err) {
    if (cl.worker) LogLineStderr("[QuelvorRemoteCore] Worker server error: " + err);
    LogLine("[QuelvorRemoteCore] Server error: " + err);
    exitProcess(1);
  };
  // Bound before the listening line so that the line is only printed when it is true.
  if (Status bound = server.Listen(cl.host + ":" + std::to_string(cl.port)); !bound.ok()) {
    fail(bound.message());
  }

  startShutdownSignalWatcher([&server, engine] {
    LogLine("[QuelvorRemoteCore] Shutting down cleanly...");
    StopAllCaptures();  // a hung desktop tool must not hold a request or a lock we wait for
    engine->Shutdown();
    server.Close();
  });

  LogLine("[QuelvorRemoteCore v" + std::string(kVersion) + "] Listening on " + cl.host + ":" +
          std::to_string(server.LocalPort()) + " (native_cpp=" + boolText(engineLoaded) +
          ", system=" + boolText(runningAsSystem) + ", tokens=" + std::to_string(tokens.Count()) +
          ")");

  if (Status served = server.Serve(); !served.ok()) fail(served.message());
  engine->Shutdown();
  exitProcess(0);
}

}  // namespace qrc
