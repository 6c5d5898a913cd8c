// The agent with test routes:
//   /test/peer-auth  admitted by local token or peer ticket; answers {"grant": ...} (null for a
//                    local token) or 401;
//   /test/ws-echo    a WebSocket that sends every message back with its opcode.
// QRC_TEST_TOOL_DEADLINE_MS shortens the desktop tools' deadline, so that tests of hung tools
// stay quick.
#include <chrono>
#include <cstdlib>

#include "admission/authenticate.h"
#include "admission/guard.h"
#include "base/json_write.h"
#include "engine/monitors.h"
#include "peer/peer_ticket.h"
#include "service/agent.h"
#include "service/service_unix.h"
#include "transport/ws_proto.h"

namespace {

void peerAuth(qrc::TokenStore& tokens, qrc::http::ResponseWriter& w, qrc::http::Request& r) {
  const auto auth = qrc::AuthenticateRequest(&tokens, r);
  if (!auth.admitted) return qrc::WriteJSON(w, 401, {{"ok", false}, {"error", "unauthorized"}});
  qrc::WriteJSON(w, 200,
                 {{"ok", true}, {"grant", auth.grant ? qrc::ToJSON(*auth.grant) : nullptr}});
}

void wsEcho(qrc::http::ResponseWriter& w, qrc::http::Request& r) {
  std::error_code ec;
  auto ws = qrc::UpgradeWebSocket(w, r, ec);
  if (!ws) return;
  qrc::WSConn::Message m;
  while (!ws->ReadMessage(m)) {
    if (ws->WriteFrame(m.opcode, {reinterpret_cast<const std::uint8_t*>(m.payload.data()),
                                  m.payload.size()})) {
      break;
    }
  }
  ws->Close();
}

}  // namespace

int main(int argc, char** argv) {
  qrc::blockShutdownSignals();
  if (const char* ms = std::getenv("QRC_TEST_TOOL_DEADLINE_MS"); ms && std::atoi(ms) > 0) {
    qrc::SetDesktopToolDeadline(std::chrono::milliseconds(std::atoi(ms)));
  }
  return qrc::RunAgent(
      std::vector<std::string>(argv + 1, argv + argc),
      [](qrc::http::Router& router, qrc::TokenStore& tokens) {
        router.Handle("/test/peer-auth",
                      [&tokens](qrc::http::ResponseWriter& w, qrc::http::Request& r) {
                        peerAuth(tokens, w, r);
                      });
        router.Handle("/test/ws-echo", wsEcho);
      },
      argv + 1);
}
