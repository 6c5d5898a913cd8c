// The ydotool backend: one ydotool command per event.
#include "base/process.h"
#include "engine/input/backend.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;

class YdotoolBackend final : public InputBackend {
 public:
  explicit YdotoolBackend(std::string path) : path_(std::move(path)) {}

  void mouse(MouseKind kind, int button, std::int64_t, const PointerTarget& at) override {
    if (kind != MouseKind::kMove && kind != MouseKind::kClick) return;
    run({"mousemove", "--absolute", "-x", std::to_string(at.px), "-y", std::to_string(at.py)});
    if (kind == MouseKind::kClick) run({"click", ydotoolButton(button)});
  }

  void mouseRel(MouseKind kind, int, std::int64_t dx, std::int64_t dy, std::int64_t) override {
    if (kind == MouseKind::kMove && (dx != 0 || dy != 0)) {
      run({"mousemove", "-x", std::to_string(dx), "-y", std::to_string(dy)});
    }
  }

  void keyCombo(const std::vector<std::string_view>&) override {}  // no key combinations here

  void text(std::string_view text) override {
    const std::string typed = typableText(text);
    if (!typed.empty()) RunCapture({path_, {"type", "--", typed}}, typingDeadline(typed.size()));
  }

 private:
  void run(std::vector<std::string> args) { RunCapture({path_, std::move(args)}); }
  std::string path_;
};

}  // namespace

std::unique_ptr<InputBackend> ydotoolBackend(std::string path) {
  return std::make_unique<YdotoolBackend>(std::move(path));
}

}  // namespace qrc
