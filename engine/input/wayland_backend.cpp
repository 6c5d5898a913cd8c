// The Wayland input channel backend: events as the channel's text lines.
#include <thread>

#include "base/utf8.h"
#include "engine/input/backend.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;

class WaylandBackend final : public InputBackend {
 public:
  explicit WaylandBackend(std::shared_ptr<waylandPortalInput> channel) : ch_(std::move(channel)) {}

  void mouse(MouseKind kind, int button, std::int64_t delta, const PointerTarget& at) override {
    const std::string move = injectionLine("M %.5f %.5f", at.x, at.y);
    const std::string press = injectionLine("B %d 1", evdevButton(button));
    const std::string release = injectionLine("B %d 0", evdevButton(button));
    switch (kind) {
      case MouseKind::kMove:
        ch_->send(move);
        break;
      case MouseKind::kDown:
        ch_->send(move), ch_->send(press);
        break;
      case MouseKind::kUp:
        ch_->send(move), ch_->send(release);
        break;
      case MouseKind::kClick:
        ch_->send(move), ch_->send(press), ch_->send(release);
        break;
      case MouseKind::kDoubleClick:
        ch_->send(move), ch_->send(press), ch_->send(release);
        std::this_thread::sleep_for(45ms);
        ch_->send(press), ch_->send(release);
        break;
      case MouseKind::kWheel: {
        std::int64_t steps = -delta / 40;
        if (steps == 0) steps = delta > 0 ? -1 : delta < 0 ? 1 : 0;
        ch_->send(injectionLine("W %lld", static_cast<long long>(steps)));
        break;
      }
    }
  }

  void mouseRel(MouseKind kind, int button, std::int64_t dx, std::int64_t dy,
                std::int64_t steps) override {
    const int b = evdevButton(button);
    switch (kind) {
      case MouseKind::kMove:
        if (dx != 0 || dy != 0) {
          ch_->send(injectionLine("R %lld %lld", static_cast<long long>(dx), static_cast<long long>(dy)));
        }
        break;
      case MouseKind::kDown:
        ch_->send(injectionLine("B %d 1", b));
        break;
      case MouseKind::kUp:
        ch_->send(injectionLine("B %d 0", b));
        break;
      case MouseKind::kWheel:
        if (steps != 0) ch_->send(injectionLine("W %lld", static_cast<long long>(-steps)));
        break;
      default:
        break;
    }
  }

  void keyCombo(const std::vector<std::string_view>& parts) override {
    std::vector<int> syms;
    for (auto p : parts) {
      if (int k = mapKeySymInt(p)) syms.push_back(k);
    }
    for (int k : syms) ch_->send(injectionLine("K %d 1", k));
    for (auto it = syms.rbegin(); it != syms.rend(); ++it) ch_->send(injectionLine("K %d 0", *it));
  }

  void text(std::string_view text) override {
    for (std::size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      std::size_t n = DecodeUTF8(text, i, cp);
      // A malformed byte stands for U+FFFD, as a decoder would read it.
      const std::string_view ch = n == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, n);
      if (n == 0) n = 1;
      const int sym = cp == '\t' ? 65289 : cp == '\n' || cp == '\r' ? 65293 : mapKeySymInt(ch);
      if (sym != 0) {
        ch_->send(injectionLine("K %d 1", sym));
        ch_->send(injectionLine("K %d 0", sym));
      }
      i += n;
    }
  }

 private:
  std::shared_ptr<waylandPortalInput> ch_;
};

}  // namespace

std::unique_ptr<InputBackend> waylandBackend(std::shared_ptr<waylandPortalInput> channel) {
  return std::make_unique<WaylandBackend>(std::move(channel));
}

}  // namespace qrc
