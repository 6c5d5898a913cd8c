#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/unique_fd.h"
#include "engine/engine_linux.h"
#include "engine/input/key_tables.h"
#include "engine/input/kvm_receiver.h"

namespace qrc {

// ---- files in /tmp ----
// /tmp is shared with every user of the machine: names there are opened without following
// links, only regular files owned by the agent's user are read, and files are replaced by
// renaming a fresh 0600 file over them.

// Writes "ACTIVE" or "COOLDOWN" to the inbound status file; failures are ignored. Nothing is
// written while the name is taken by another user's file or by something other than a
// regular file.
void kvmSetInboundLock(bool active);
// Whether that is so now; the first time it is, the log says so once.
bool kvmInboundLockForeign();

// ---- clipboard ----

// The local clipboard as text, or "" (at most 600 ms per tool).
std::string kvmReadClipboardText();
// Sets the local clipboard where a tool allows it; returns at once (the tool gets the text on
// a task of its own).
void kvmWriteClipboardText(std::string text);

// The helper program text embedded at build time.
extern const std::string_view kKVMReceiverHelper;

// The process-wide engine's injection as a link's fall-back, with the inbound status file.
KVMEngineFallback kvmEngineFallback();

// A new injector for a link: with a running receiver helper on a Wayland session when it
// reports ready within `readyWait`, else without (the engine's injection).
std::shared_ptr<kvmReceiverInput> kvmAcquireReceiverInput(
    std::string_view program = kKVMReceiverHelper,
    std::chrono::milliseconds readyWait = std::chrono::milliseconds(15000));

}  // namespace qrc
