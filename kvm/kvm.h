#pragma once

#include <optional>
#include <string>

#include "http/http.h"
#include "kvm/kvm_link.h"
#include "kvm/kvm_linux.h"
#include "kvm/kvm_wire.h"
#include "peer/grant.h"

namespace qrc {

// The process-wide engine's monitors, the receiver injector of kvm_linux, the process's input
// book and peer registry.
KVMDeps DefaultKVMDeps(int udpPort, std::string version);

// Everything the handler answers on "/api/remote/kvm" and "/api/vexa/remote/kvm", after
// admission: a peer without input is refused with 403 "input_permission_required"; otherwise
// the connection becomes the link's WebSocket until it ends. A link admitted by a peer ticket
// is listed among the active peers, ends when its ticket is revoked or expires, and ends when
// the peer stays silent too long.
void HandleRemoteKVM(http::ResponseWriter& w, http::Request& r,
                     std::optional<PeerSessionGrant> grant, const KVMDeps& deps);

}  // namespace qrc
