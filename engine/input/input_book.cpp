// The book of what remote sources hold on the desktop.
#include "engine/input/input_book.h"

#include "engine/input/secure_attention.h"

namespace qrc {

std::unique_ptr<InputBook::Source> InputBook::Open(Releaser releaser) {
  std::lock_guard lk(mu_);
  const std::uint64_t id = ++next_;
  held_.emplace(id, Held{});
  return std::make_unique<Source>(*this, id, std::move(releaser));
}

bool InputBook::secureAttentionLocked(const std::vector<std::string>& extraNames) const {
  unsigned parts = 0;
  for (const auto& n : extraNames) {
    // A name that is itself a combination is read whole.
    if (n.find('+') != std::string::npos && ComboIsSecureAttention(n)) return true;
    parts |= secureAttentionParts(n);
  }
  for (const auto& [source, h] : held_) {
    for (const auto& [id, k] : h.keys) {
      for (const auto& n : k.ruleNames) parts |= secureAttentionParts(n);
    }
  }
  return parts == kSecureAttentionAll;
}

bool InputBook::WouldBeSecureAttention(const std::vector<std::string>& extraNames) {
  std::lock_guard lk(mu_);
  return secureAttentionLocked(extraNames);
}

std::size_t InputBook::HeldKeyCount() {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [source, h] : held_) n += h.keys.size();
  return n;
}

InputBook::Verdict InputBook::Source::PressKey(const HeldKey& key, bool mayUseSecureAttention) {
  std::lock_guard lk(book_.mu_);
  auto it = book_.held_.find(id_);
  if (it == book_.held_.end()) return Verdict::kRefused;
  if (!mayUseSecureAttention && book_.secureAttentionLocked(key.ruleNames)) {
    return Verdict::kRefused;
  }
  if (key.id.empty() || it->second.keys.count(key.id)) return Verdict::kInject;
  if (it->second.keys.size() >= kMaxHeldKeys) return Verdict::kRefused;
  it->second.keys.emplace(key.id, key);
  return Verdict::kInject;
}

InputBook::Verdict InputBook::Source::ReleaseKey(const HeldKey& key, bool mayUseSecureAttention) {
  std::lock_guard lk(book_.mu_);
  auto it = book_.held_.find(id_);
  if (it != book_.held_.end() && !key.id.empty() && it->second.keys.count(key.id)) {
    return Verdict::kInject;
  }
  if (!mayUseSecureAttention && book_.secureAttentionLocked(key.ruleNames)) {
    return Verdict::kRefused;
  }
  return Verdict::kInject;
}

void InputBook::Source::KeyReleased(const std::string& id) {
  std::lock_guard lk(book_.mu_);
  if (auto it = book_.held_.find(id_); it != book_.held_.end()) it->second.keys.erase(id);
}

InputBook::Verdict InputBook::Source::PressButton(int button) {
  std::lock_guard lk(book_.mu_);
  auto it = book_.held_.find(id_);
  if (it == book_.held_.end()) return Verdict::kRefused;
  it->second.buttons.insert(button);
  return Verdict::kInject;
}

void InputBook::Source::ButtonReleased(int button) {
  std::lock_guard lk(book_.mu_);
  if (auto it = book_.held_.find(id_); it != book_.held_.end()) it->second.buttons.erase(button);
}

bool InputBook::Source::HoldsAnything() {
  std::lock_guard lk(book_.mu_);
  auto it = book_.held_.find(id_);
  return it != book_.held_.end() && (!it->second.keys.empty() || !it->second.buttons.empty());
}

std::pair<std::size_t, std::size_t> InputBook::Source::Counts() {
  std::lock_guard lk(book_.mu_);
  auto it = book_.held_.find(id_);
  if (it == book_.held_.end()) return {0, 0};
  return {it->second.keys.size(), it->second.buttons.size()};
}

void InputBook::Source::ReleaseAll() {
  Held copy;
  {
    std::lock_guard lk(book_.mu_);
    auto it = book_.held_.find(id_);
    if (it == book_.held_.end()) return;
    copy = it->second;
  }
  // Released outside the lock, and forgotten only after: until then they count as held.
  for (int b : copy.buttons) {
    try {
      if (releaser_.button) releaser_.button(b);
    } catch (...) {
    }
  }
  for (const auto& [id, k] : copy.keys) {
    try {
      if (releaser_.key) releaser_.key(k);
    } catch (...) {
    }
  }
  std::lock_guard lk(book_.mu_);
  auto it = book_.held_.find(id_);
  if (it == book_.held_.end()) return;
  for (int b : copy.buttons) it->second.buttons.erase(b);
  for (const auto& [id, k] : copy.keys) it->second.keys.erase(id);
}

void InputBook::Source::End() {
  ReleaseAll();
  std::lock_guard lk(book_.mu_);
  book_.held_.erase(id_);
}

InputBook& ProcessInputBook() {
  static auto* book = new InputBook;  // lives until exit: sources may end during shutdown
  return *book;
}

}  // namespace qrc
