// The KVM link's inputs from a peer: text messages, binary frames and UDP datagrams, in any
// order and with a clock the input moves, into a link whose injector checks what reaches the
// desktop. Pointer positions stay inside the monitors' bounds, and when the link ends nothing
// is left held. A desktop keeps one state per key and button (a second press of a held one
// changes nothing, one release lets it go), and so does this injector.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kvm/kvm.h"

namespace {

using namespace std::chrono_literals;
using qrc::fuzz::ByteReader;
using qrc::fuzz::Check;

void checkInside(std::int64_t x, std::int64_t y, const qrc::kvmBounds& b) {
  Check(x >= b.MinX && x <= b.MaxX && y >= b.MinY && y <= b.MaxY, "pointer placed off the desktop");
}

class CheckingInjector final : public qrc::KVMInjector {
 public:
  void SendMouseRel(int code, int button, std::int64_t, std::int64_t, std::int64_t) override {
    std::lock_guard lk(mu_);
    if (code == 2) buttons_.insert(button);
    if (code == 3) buttons_.erase(button);
  }
  void SendMouseMove(std::int64_t, std::int64_t, std::int64_t x, std::int64_t y,
                     const qrc::kvmBounds& b) override {
    checkInside(x, y, b);
  }
  void SetCursorPosPx(std::int64_t x, std::int64_t y, const qrc::kvmBounds& b) override {
    checkInside(x, y, b);
  }
  void HideReceiverCursor(const std::string&, const qrc::kvmBounds&, double) override {}
  void SendKeyRaw(std::int64_t vk, std::int64_t evdev, const std::string& name,
                  bool down) override {
    Check(name.find_first_of("\r\n") == std::string::npos, "key name with a line break");
    std::lock_guard lk(mu_);
    // The desktop's identity of a key, as the link books it: its code where it has one,
    // else the key its name presses.
    const std::string key = KeyId(vk, evdev, name, down);
    if (down) {
      keys_.insert(key);
    } else {
      keys_.erase(key);
    }
  }
  bool SetClipboard(const std::string& text) override {
    Check(text.size() <= qrc::kKVMClipboardLimit, "clipboard text past its limit");
    return true;
  }
  void Close() override {}

  void CheckNothingHeld() {
    std::lock_guard lk(mu_);
    Check(buttons_.empty(), "a button left held after the link");
    Check(keys_.empty(), "a key left held after the link");
  }

 private:
  std::mutex mu_;
  std::set<int> buttons_;
  std::set<std::string> keys_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  auto inj = std::make_shared<CheckingInjector>();
  // Read by the link's watch task while the input moves it.
  auto now = std::make_shared<std::atomic<qrc::KVMLink::Clock::time_point>>(qrc::KVMLink::Clock::now());
  qrc::KVMDeps deps;
  deps.version = "0.0.0";
  deps.monitors = [] {
    return std::vector<qrc::MonitorInfo>{qrc::MakeMonitor(0, "A", 0, 0, 1920, 1080, 60, true),
                                         qrc::MakeMonitor(1, "B", 1920, 200, 1280, 720, 60, false)};
  };
  // Nothing of the machine: no status file, no clipboard tools.
  deps.setInboundLock = [](bool) {};
  deps.readClipboard = [] { return std::string("clip"); };
  deps.writeClipboard = [](std::string) {};
  // The clipboard read at a leave returns at once, well within its wait: no late-clipboard
  // task outlives the input (a task still running would count as a leak of this input).
  qrc::KVMLink::Options opts;
  opts.leaveClipWait = 5s;
  opts.lateClipWait = 0ms;
  opts.now = [now] { return now->load(); };
  // Silence is the clock's business, which the input moves: not looked at here.
  opts.releaseAfterSilence = opts.endAfterSilence = std::chrono::hours(24);
  auto link = std::make_shared<qrc::KVMLink>(
      inj, std::nullopt, deps, [](nlohmann::json) {}, opts);
  while (!in.Empty()) {
    switch (in.Byte() % 4) {
      case 0:
        link->OnText(in.Until('\n'));
        break;
      case 1: {
        const std::string_view f = in.Take(in.Byte());
        link->OnBinary({reinterpret_cast<const std::uint8_t*>(f.data()), f.size()});
        break;
      }
      case 2: {
        const std::string_view d = in.Take(in.Byte());
        const auto dg =
            qrc::ParseKVMDatagram({reinterpret_cast<const std::uint8_t*>(d.data()), d.size()});
        if (dg && dg->kind == 'M') link->OnAccumulatedMotion(dg->gen, dg->seq, dg->x, dg->y);
        break;
      }
      default:
        now->store(now->load() + std::chrono::milliseconds(in.U16()));
        break;
    }
  }
  link->End();
  inj->CheckNothingHeld();
  return 0;
}
