#include "admission/token_store.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/home_files.h"
#include "base/process.h"
#include "base/base64.h"
#include "base/strings.h"

namespace qrc {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An ordered list of existing home directories without duplicates (by cleaned, lower-case
// path); see DiscoverUserHomes.
class HomeList {
 public:
  // Whether the path, stripped of quotes and white space, was added.
  bool Offer(std::string_view raw) {
    while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
    const std::string path(TrimSpace(raw));
    if (path.empty()) return false;
    std::string key = AsciiLower(CleanPath(path));
    if (seen_.count(key) || !isDirectory(path)) return false;
    seen_.insert(std::move(key));
    paths_.push_back(path);
    return true;
  }
  std::vector<std::string>& Paths() { return paths_; }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> paths_;
};

// Root's home by the user database, for a root agent started without HOME.
std::string rootPasswdHome() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(0, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return {};
  return pw.pw_dir;
}

void addToken(std::vector<TokenDigest>& list, std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  if (t.size() < TokenStore::kMinTokenBytes) return;
  const TokenDigest d = Sha256Of(t);
  if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::vector<std::string> DiscoverUserHomes(std::string_view userHome, const std::string& root) {
  HomeList homes;
  homes.Offer(userHome);
  if (const char* h = std::getenv("HOME"); h && *h) homes.Offer(h);

  std::vector<std::string> names;
  if (DIR* dir = ::opendir(root.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // lstat, not d_type alone: some file systems report DT_UNKNOWN; links do not count.
      struct stat st {};
      const std::string full = root + "/" + name;
      if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const std::string lower = AsciiLower(name);
      if (lower == "public" || lower == "default" || lower == "default user" ||
          lower == "all users" || lower == "shared" || lower == "guest") {
        continue;
      }
      names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) homes.Offer(root + "/" + n);
  return std::move(homes.Paths());
}

std::string TakeTokenFromEnvironment() {
  std::string token;
  if (const char* v = std::getenv(kLocalTokenEnv)) token = v;
  ::unsetenv(kLocalTokenEnv);
  return token;
}

void TokenStore::Reload() {
  std::lock_guard reload(reloadMu_);
  reloadLocked();
}

void TokenStore::reloadLocked() {
  if (opts_.onReload) opts_.onReload();
  std::vector<TokenDigest> list;
  addToken(list, opts_.extraToken);
  addToken(list, opts_.envToken);
  for (const auto& home : tokenHomes()) addFileToken(list, home);
  std::unique_lock lk(mu_);
  tokenDigests_ = std::move(list);
  uacToken_.clear();
  lastReload_ = opts_.now();
}

std::vector<TokenStore::TokenHome> TokenStore::tokenHomes() const {
  std::vector<TokenHome> out;
  if (opts_.agentUid != 0) {
    for (auto& path : DiscoverUserHomes(opts_.userHome, opts_.homesRoot)) {
      out.push_back({std::move(path), false});
    }
    return out;
  }
  // Root's homes are every user's: a root agent looks only where it was told and in its own.
  HomeList homes;
  const bool userHomeFound = homes.Offer(opts_.userHome);
  const char* h = std::getenv("HOME");
  homes.Offer(h && *h ? std::string(h) : rootPasswdHome());
  for (std::size_t i = 0; i < homes.Paths().size(); ++i) {
    out.push_back({std::move(homes.Paths()[i]), i == 0 && userHomeFound});
  }
  return out;
}

void TokenStore::addFileToken(std::vector<TokenDigest>& list, const TokenHome& home) {
  // The home's user controls everything below it: a link, a FIFO or a huge file there
  // yields no token rather than a hang or an exhausted agent.
  const auto dir = HomeDir::Open(home.path);
  if (!dir) return;
  struct stat homeStat {};
  if (::fstat(dir->Fd(), &homeStat) != 0) return;
  std::string skipped;
  const auto admit = [&](const struct stat& st) {
    const bool ownerOK = st.st_uid == opts_.agentUid || st.st_uid == 0 ||
                         (home.ownerCounts && st.st_uid == homeStat.st_uid);
    if (!ownerOK) {
      skipped = "it belongs to uid " + std::to_string(st.st_uid) + ", not to this agent's user";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      skipped = "group or others may write it";
    }
    return skipped.empty();
  };
  static constexpr std::string_view kTokenFile = ".quelvor_standalone/token.txt";
  if (auto content = dir->ReadFile(kTokenFile, kMaxTokenFileBytes, admit)) {
    addToken(list, *content);
    std::fill(content->begin(), content->end(), '\0');
    return;
  }
  if (skipped.empty()) return;
  std::string path = home.path;
  if (path.empty() || path.back() != '/') path += '/';
  path += kTokenFile;
  if (!skipsSaid_.insert(path).second) return;
  opts_.log("[QuelvorRemoteCore] Token file " + Quote(path) + " skipped: " + skipped);
}

std::size_t TokenStore::Count() const {
  std::shared_lock lk(mu_);
  return tokenDigests_.size();
}

std::string TokenStore::UacToken() const {
  std::shared_lock lk(mu_);
  return uacToken_;
}

// Visits every stored digest and every byte of each, so the time taken says nothing about
// whether or where a match lies.
bool TokenStore::matches(const TokenDigest& d) const {
  std::shared_lock lk(mu_);
  unsigned found = 0;
  for (const auto& stored : tokenDigests_) {
    found |= static_cast<unsigned>(CRYPTO_memcmp(stored.data(), d.data(), d.size()) == 0);
  }
  return found != 0;
}

std::string protocolCredential(const http::Request& r, std::string_view kind) {
  const std::string prefix = "quelvor." + std::string(kind) + ".";
  // Every Sec-WebSocket-Protocol line, each a comma-separated list.
  const auto [from, to] = r.header.equal_range("Sec-WebSocket-Protocol");
  for (auto field = from; field != to; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view item = TrimSpace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (item.size() <= prefix.size() || item.substr(0, prefix.size()) != prefix) continue;
      auto decoded = Base64Decode(item.substr(prefix.size()), Base64Alphabet::kURL, false);
      if (!decoded) return {};
      const auto v = TrimSpace(*decoded);
      return std::string(v);
    }
  }
  return {};
}

std::string TokenFromRequest(const http::Request& r) {
  for (const char* name : {"X-Vexa-Token", "X-Kolta-Token"}) {
    const auto v = TrimSpace(r.Header(name));
    if (!v.empty()) return std::string(v);
  }
  if (auto v = protocolCredential(r, "token"); !v.empty()) return v;
  const std::string q = r.QueryValue("token");
  if (const auto v = TrimSpace(q); !v.empty()) return std::string(v);
  const std::string_view auth = r.Header("Authorization");
  if (StartsWithFoldAscii(auth, "bearer ")) return std::string(TrimSpace(auth.substr(7)));
  return {};
}

bool TokenStore::stale() const {
  std::shared_lock lk(mu_);
  return opts_.now() - lastReload_ > kReloadInterval;
}

bool TokenStore::Check(const http::Request& r) {
  const std::string candidate = TokenFromRequest(r);
  if (candidate.size() < kMinTokenBytes) return false;
  const TokenDigest d = Sha256Of(candidate);
  if (matches(d)) return true;
  if (!stale()) return false;
  std::unique_lock reload(reloadMu_, std::try_to_lock);
  if (!reload.owns_lock()) return false;
  if (stale()) reloadLocked();  // unless a check that held the lock just before did it
  return matches(d);
}

}  // namespace qrc
