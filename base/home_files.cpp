#include "base/home_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace qrc {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Planted or left-over names only cost a retry; a folder full of them makes the write fail.
constexpr int kTempTries = 16;

bool validElement(std::string_view e) {
  return !e.empty() && e != "." && e != ".." && e.find('/') == std::string_view::npos;
}

// "a/b/c" as its elements; nullopt when an element is empty, "." or "..".
std::optional<std::vector<std::string>> splitRelative(std::string_view rel) {
  std::vector<std::string> out;
  if (rel.empty()) return out;
  while (true) {
    const size_t slash = rel.find('/');
    const std::string_view e = rel.substr(0, slash);
    if (!validElement(e)) return std::nullopt;
    out.emplace_back(e);
    if (slash == std::string_view::npos) return out;
    rel.remove_prefix(slash + 1);
  }
}

// "a/b/name" as ("a/b", "name"); nullopt unless every element is valid.
std::optional<std::pair<std::string_view, std::string>> folderAndName(std::string_view rel) {
  const auto parts = splitRelative(rel);
  if (!parts || parts->empty()) return std::nullopt;
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return std::pair{std::string_view(), parts->back()};
  return std::pair{rel.substr(0, slash), parts->back()};
}

int retryEintr(auto call) {
  int r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

// One folder step below `dirFd`, made first when missing and `create` is set.
UniqueFd openOrMakeFolder(int dirFd, const std::string& name, std::optional<mode_t> create,
                          const std::optional<FileOwner>& owner) {
  UniqueFd fd(retryEintr([&] { return ::openat(dirFd, name.c_str(), kFolderFlags); }));
  if (fd || errno != ENOENT || !create) return fd;
  // 0700 until the folder has its owner and final mode.
  const bool made = ::mkdirat(dirFd, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return {};
  fd.Reset(retryEintr([&] { return ::openat(dirFd, name.c_str(), kFolderFlags); }));
  if (!fd || !made) return fd;
  // The name could have been swapped for another folder between mkdirat and openat: only a
  // folder of the agent's own is given away and opened up.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  if (owner && ::fchown(fd.Get(), owner->uid, owner->gid) != 0) return {};
  if (::fchmod(fd.Get(), *create) != 0) return {};
  return fd;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string RandomTempName(std::string_view name, int attempt) {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // Unguessable is preferred, unique is enough: O_EXCL guards the rest.
    r = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40) ^ static_cast<std::uint64_t>(attempt);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "." + std::string(name) + ".";
  for (int i = 0; i < 16; ++i) out += kHex[(r >> (i * 4)) & 0xF];
  return out + ".tmp";
}

UniqueFd OpenFolderAt(int dirFd, std::string_view rel, std::optional<mode_t> create,
                      std::optional<FileOwner> owner) {
  const auto parts = splitRelative(rel);
  if (!parts) return {};
  UniqueFd cur(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  for (const auto& p : *parts) {
    if (!cur) return {};
    cur = openOrMakeFolder(cur.Get(), p, create, owner);
  }
  return cur;
}

std::optional<std::string> ReadFileAt(int dirFd, std::string_view rel, std::size_t maxBytes,
                                      const FileCheck& admit) {
  const auto path = folderAndName(rel);
  if (!path) return std::nullopt;
  const auto& folder = path->first;
  const auto& name = path->second;
  const UniqueFd dir = OpenFolderAt(dirFd, folder);
  if (!dir) return std::nullopt;
  // O_NONBLOCK: opening a FIFO must not wait for a writer, nor a file under a lease for its
  // holder. Its kind is then checked on the descriptor, not on the name.
  const UniqueFd fd(retryEintr([&] {
    return ::openat(dir.Get(), name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (admit && !admit(st)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) return std::nullopt;
  // The size can change under us: read at most one byte more than allowed to tell.
  std::string out(static_cast<size_t>(std::min<std::uint64_t>(st.st_size, maxBytes)) + 1, '\0');
  size_t got = 0;
  while (got <= maxBytes) {
    if (got == out.size()) out.resize(std::min(out.size() * 2, maxBytes + 1));
    const ssize_t n = ::read(fd.Get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) return std::nullopt;
  out.resize(got);
  return out;
}

bool ReplaceFileAt(int folderFd, std::string_view name, std::string_view content, mode_t mode,
                   std::optional<FileOwner> owner, const TempNameFunc& tempName) {
  if (!validElement(name)) return false;
  const std::string target(name);
  // Renaming over a link would not touch its target; refusing it keeps one rule for every
  // step (a link anywhere means no write) and leaves the user's own entry as it is.
  struct stat st {};
  if (::fstatat(folderFd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return false;
  }
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < kTempTries && !fd; ++attempt) {
    temp = tempName(name, attempt);
    if (!validElement(temp) || temp == target) return false;
    // O_EXCL: whatever already sits at the name (a link, a hard link to another file, a FIFO)
    // is never opened, only skipped.
    fd.Reset(retryEintr([&] {
      return ::openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    }));
    if (!fd && errno != EEXIST) return false;
  }
  if (!fd) return false;
  const bool ok = writeAll(fd.Get(), content) &&
                  (!owner || ::fchown(fd.Get(), owner->uid, owner->gid) == 0) &&
                  ::fchmod(fd.Get(), mode) == 0 && ::fsync(fd.Get()) == 0;
  fd.Reset();
  if (ok && ::renameat(folderFd, temp.c_str(), folderFd, target.c_str()) == 0) return true;
  ::unlinkat(folderFd, temp.c_str(), 0);
  return false;
}

std::optional<HomeDir> HomeDir::Open(const std::string& path) {
  UniqueFd fd(retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::nullopt;
  std::optional<FileOwner> owner;
  if (::geteuid() == 0) owner = FileOwner{st.st_uid, st.st_gid};
  return HomeDir(std::move(fd), owner);
}

bool HomeDir::Has(std::string_view name) const {
  if (!validElement(name)) return false;
  struct stat st {};
  return ::fstatat(fd_.Get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::string> HomeDir::ReadFile(std::string_view rel, std::size_t maxBytes,
                                             const FileCheck& admit) const {
  return ReadFileAt(fd_.Get(), rel, maxBytes, admit);
}

bool HomeDir::ReplaceFile(std::string_view rel, std::string_view content,
                          ReplaceModes modes) const {
  const auto path = folderAndName(rel);
  if (!path) return false;
  const UniqueFd dir = OpenFolderAt(fd_.Get(), path->first, modes.folder, owner_);
  return dir && ReplaceFileAt(dir.Get(), path->second, content, modes.file, owner_);
}

}  // namespace qrc
