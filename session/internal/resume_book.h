#pragma once

// Sessions that their viewer may end from a new connection. When a path stalls and comes
// back, TCP delivers what it had in flight before anything new, behind its retransmission
// backoff: seconds of the past. A viewer that asked (`resume=1`) gets a token in "hello"; when
// its connection goes silent it opens a fresh one, starts a new session there and names the
// old one by the token, which ends it at once rather than after its write deadline (holding a
// capture, a credential slot and whatever its input held).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qrc {

class ResumeBook {
 public:
  // Removes its session's token when it goes (the session's end).
  class Entry {
   public:
    Entry() = default;
    Entry(ResumeBook* book, std::uint64_t id) : book_(book), id_(id) {}
    Entry(Entry&& o) noexcept : book_(std::exchange(o.book_, nullptr)), id_(o.id_) {}
    Entry& operator=(Entry&& o) noexcept;
    ~Entry();

   private:
    ResumeBook* book_ = nullptr;
    std::uint64_t id_ = 0;
  };

  struct Opened {
    std::string token;  // for "hello" alone: the book keeps only its digest
    Entry entry;
  };

  // A token for a session of `credential`; `end` ends that session and must not block. None
  // when the random source fails.
  std::optional<Opened> Open(std::string credential, std::function<void()> end);

  // Ends the session `token` names when `credential` opened it; the token is used up then.
  // False, and nothing changes, for any other token or credential.
  bool End(std::string_view credential, std::string_view token);

  // A token's text as "hello" carries it: 22 characters of the URL-safe Base64 alphabet.
  static bool WellFormed(std::string_view token);

 private:
  struct Item {
    std::uint64_t id;
    std::string credential;
    std::function<void()> end;
  };
  void forget(std::uint64_t id);

  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::string, Item, std::less<>> items_;  // by the token's digest
};

// The process's book, for every session.
ResumeBook& processResumeBook();

}  // namespace qrc
