// The agent with a test route, /test/peer-auth, admitted by local token or peer ticket: it
// answers 200 with {"grant": ...} (null for a local token) or 401.
#include "base/json_write.h"
#include "peer/peer_ticket.h"
#include "service/agent.h"
#include "service/guard.h"
#include "service/service_unix.h"

int main(int argc, char** argv) {
  qrc::BlockShutdownSignals();
  return qrc::RunAgent(
      std::vector<std::string>(argv + 1, argv + argc),
      [](qrc::http::Router& router, qrc::TokenStore& tokens) {
        router.Handle("/test/peer-auth", [&tokens](qrc::http::ResponseWriter& w,
                                                   qrc::http::Request& r) {
          const auto auth = qrc::AuthenticateRequest(&tokens, r);
          if (!auth.admitted)
            return qrc::writeJSON(w, 401, {{"ok", false}, {"error", "unauthorized"}});
          qrc::writeJSON(
              w, 200, {{"ok", true}, {"grant", auth.grant ? qrc::ToJSON(*auth.grant) : nullptr}});
        });
      });
}
