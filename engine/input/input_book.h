#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qrc {

// A key as the desktop holds it. `id` names the key the injection pressed (keyIdForEvdev,
// keyIdForName): two spellings that reach the same key share it, and a release under another
// name does not forget a key still held. The rest is what to inject to let it go again, and the
// names the secure-attention rule reads.
struct HeldKey {
  std::string id;
  std::int64_t vk = 0, evdev = 0;
  std::string name;                    // as pressed
  std::vector<std::string> ruleNames;  // X key names or names as given, for the rule
};

// The process-wide book of what every remote source (a session, a KVM link) pressed on the
// desktop and has not released. The secure-attention rule reads every source's keys at once,
// and a source's end releases what it holds. Presses are recorded before they are injected and
// releases forgotten after, so that two sources racing see each other; nothing is injected
// under the book's lock.
class InputBook {
 public:
  // A source holds at most this many keys: more than any keyboard holds at once.
  static constexpr std::size_t kMaxHeldKeys = 64;

  class Source;
  // How a source lets go of what it holds: the injection it pressed it with.
  struct Releaser {
    std::function<void(int button)> button;
    std::function<void(const HeldKey& key)> key;
  };
  // A new source; its end (Source::End or its destruction) releases what it holds.
  std::unique_ptr<Source> Open(Releaser releaser);

  enum class Verdict { kInject, kRefused };
  // Whether the keys held by every source, with `extraNames` pressed on top, make Control, Alt
  // and Delete.
  bool WouldBeSecureAttention(const std::vector<std::string>& extraNames);

  // Tests: keys held by every source.
  std::size_t HeldKeyCount();

 private:
  struct Held {
    std::map<std::string, HeldKey> keys;
    std::set<int> buttons;
  };
  bool secureAttentionLocked(const std::vector<std::string>& extraNames) const;

  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Held> held_;
};

class InputBook::Source {
 public:
  Source(InputBook& book, std::uint64_t id, Releaser releaser)
      : book_(book), id_(id), releaser_(std::move(releaser)) {}
  ~Source() { End(); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Before a key press is injected: kInject records it (a key already held stays one record);
  // kRefused, and nothing may be injected, when the source holds its most keys, has ended, or
  // (without `mayUseSecureAttention`) the press would complete Control, Alt and Delete with what
  // any source holds.
  Verdict PressKey(const HeldKey& key, bool mayUseSecureAttention);
  // Before a key release is injected: refused only for a key this source does not hold whose
  // press the rule would refuse (its release is dropped alike); a key it holds may always go.
  Verdict ReleaseKey(const HeldKey& key, bool mayUseSecureAttention);
  // After the release was injected: forgets the key.
  void KeyReleased(const std::string& id);

  // Before a button press is injected; kRefused once the source has ended.
  Verdict PressButton(int button);
  // After a button release was injected.
  void ButtonReleased(int button);

  bool HoldsAnything();
  // How many keys and buttons the source holds.
  std::pair<std::size_t, std::size_t> Counts();
  // Releases every key and button the source holds (through its releaser) and forgets them.
  void ReleaseAll();
  // ReleaseAll, and the source takes no more presses and leaves the book. Calls of one source
  // come one at a time (its owner's order).
  void End();

 private:
  InputBook& book_;
  const std::uint64_t id_;
  Releaser releaser_;
};

// The process's book.
InputBook& ProcessInputBook();

}  // namespace qrc
