/*
 * Keeps a book of live sessions that a later connection can end, each filed under the digest of a
 * random token beside the credential it was opened with. Open files an item and returns the plain
 * token with an Entry that owns the item. The item leaves the book either through End, which takes
 * it out and runs its callback, or through the Entry's destruction, which erases it by id. One
 * mutex guards the items on both paths.
 */
#include "session/internal/resume_book.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/base64.h"
#include "base/sha256.h"

namespace qrc {
namespace {

constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kTokenChars = 22;  // 16 bytes in unpadded Base64

// Keyed by digest, so that looking a token up says nothing of how near a guess came.
std::string digestOf(std::string_view token) {
  const Sha256Digest d = Sha256Of(token);
  return std::string(d.begin(), d.end());
}

}  // namespace

ResumeBook::Entry& ResumeBook::Entry::operator=(Entry&& o) noexcept {
  if (this != &o) {
    // The item held so far goes first: once its id is overwritten, nothing could erase it.
    if (book_) book_->forget(id_);
    // Emptying the source keeps its destructor from erasing the item that now belongs here.
    book_ = std::exchange(o.book_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

ResumeBook::Entry::~Entry() {
  if (book_) book_->forget(id_);
}

std::optional<ResumeBook::Opened> ResumeBook::Open(std::string credential,
                                                   std::function<void()> end) {
  unsigned char raw[kTokenBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  std::string token = Base64Encode(
      std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), Base64Alphabet::kURL, false);
  std::fill(std::begin(raw), std::end(raw), 0);
  std::lock_guard lk(mu_);
  const std::uint64_t id = next_++;
  items_[digestOf(token)] = Item{id, std::move(credential), std::move(end)};
  return Opened{std::move(token), Entry(this, id)};
}

bool ResumeBook::End(std::string_view credential, std::string_view token) {
  if (!WellFormed(token)) return false;
  std::function<void()> end;
  {
    std::lock_guard lk(mu_);
    const auto it = items_.find(digestOf(token));
    // An unknown token and another credential's token get the same answer, and a mismatch leaves
    // the item in place.
    if (it == items_.end() || it->second.credential != credential) return false;
    end = std::move(it->second.end);
    // Gone before the callback runs, so a second End with this token returns false.
    items_.erase(it);
  }
  // Outside the lock: the ended session's own entry leaves the book as it ends.
  if (end) end();
  return true;
}

bool ResumeBook::WellFormed(std::string_view token) {
  return token.size() == kTokenChars && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

void ResumeBook::forget(std::uint64_t id) {
  std::lock_guard lk(mu_);
  // The map is keyed by digest, so an id needs a scan; one that End already took out matches
  // nothing.
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->second.id == id) {
      items_.erase(it);
      return;
    }
  }
}

ResumeBook& processResumeBook() {
  static ResumeBook book;
  return book;
}

}  // namespace qrc
