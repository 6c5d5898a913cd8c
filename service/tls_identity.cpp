#include "service/tls_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/home_files.h"
#include "base/unique_fd.h"

namespace qrc {
namespace {

constexpr std::size_t kMaxPemBytes = 1 << 20;

// A file named on the command line: a regular file, read up to the bound.
Result<std::string> readNamedFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) {
    return Status::Error(path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::Error(path + ": not a regular file");
  }
  if (st.st_size > static_cast<off_t>(kMaxPemBytes)) {
    return Status::Error(path + ": larger than 1 MiB");
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Status::Error(path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxPemBytes) {
      return Status::Error(path + ": larger than 1 MiB");
    }
  }
  return out;
}

std::string octal(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// Why an existing file below the home may not be used, or "" when it may. `secret`: only its
// owner may read it.
std::string refusal(const struct stat& st, uid_t owner, bool secret) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != owner) {
    return "belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(owner);
  }
  if (secret && (st.st_mode & 077) != 0) {
    return "may be read by others (mode " + octal(st.st_mode) + ", want 0600)";
  }
  return {};
}

}  // namespace

Result<TlsIdentity> loadTlsIdentity(const std::string& certPath, const std::string& keyPath,
                                    const std::string& home, const std::vector<std::string>& names,
                                    const std::vector<std::string>& addresses, bool& refused) {
  TlsIdentity id;
  refused = true;
  std::string certPem, keyPem;
  if (!certPath.empty() || !keyPath.empty()) {
    if (certPath.empty() || keyPath.empty()) {
      return Status::Error("-tls-cert and -tls-key go together");
    }
    auto cert = readNamedFile(certPath);
    if (!cert.ok()) return std::move(cert).error();
    auto key = readNamedFile(keyPath);
    if (!key.ok()) return std::move(key).error();
    certPem = std::move(cert).value();
    keyPem = std::move(key).value();
    id.where = certPath;
  } else {
    const auto dir = HomeDir::Open(home);
    if (!dir) {
      refused = false;
      return Status::Error("home " + home + " is not a folder");
    }
    const uid_t owner = dir->NewFileOwner() ? dir->NewFileOwner()->uid : ::geteuid();
    const std::string keyName = home + "/" + kTlsKeyFile;
    const std::string certName = home + "/" + kTlsCertFile;
    // The folder is made now if missing (as the manifest would make it), so that only a link
    // or a foreign file can stop us.
    UniqueFd folder = OpenFolderAt(dir->Fd(), ".quelvor_standalone", mode_t{0755},
                                   dir->NewFileOwner());
    if (!folder.Valid()) {
      refused = false;
      return Status::Error(
          home + "/.quelvor_standalone cannot be made or opened without following a link");
    }
    struct stat keySt {};
    const bool haveKey =
        ::fstatat(folder.Get(), "tls_key.pem", &keySt, AT_SYMLINK_NOFOLLOW) == 0;
    if (!haveKey && errno != ENOENT) {
      return Status::Error(keyName + ": " + std::strerror(errno));
    }
    if (haveKey) {
      if (auto why = refusal(keySt, owner, true); !why.empty()) {
        return Status::Error("TLS key " + keyName + " " + why);
      }
      std::string why;
      auto admitKey = [&](const struct stat& st) {
        why = refusal(st, owner, true);
        return why.empty();
      };
      auto key = ReadFileAt(folder.Get(), "tls_key.pem", kMaxPemBytes, admitKey);
      if (!key) {
        return Status::Error("TLS key " + keyName + (why.empty() ? " cannot be read" : " " + why));
      }
      if (!http::PrivateKeyReadable(*key)) {
        return Status::Error("TLS key " + keyName + " holds no readable private key");
      }
      auto admitCert = [&](const struct stat& st) {
        why = refusal(st, owner, false);
        return why.empty();
      };
      why.clear();
      auto cert = ReadFileAt(folder.Get(), "tls_cert.pem", kMaxPemBytes, admitCert);
      if (!cert || http::CertificateFingerprint(*cert).empty()) {
        return Status::Error("TLS certificate " + certName +
                             (why.empty() ? " is missing or holds no certificate" : " " + why) +
                             " (remove the key file too to have a new pair made)");
      }
      keyPem = std::move(*key);
      certPem = std::move(*cert);
    } else {
      auto made = http::MakeSelfSignedCertificate(names, addresses);
      if (made.certPem.empty()) {
        refused = false;
        return Status::Error("making a self-signed certificate failed");
      }
      // The key first: a certificate is never left without its key.
      if (!ReplaceFileAt(folder.Get(), "tls_key.pem", made.keyPem, 0600, dir->NewFileOwner()) ||
          !ReplaceFileAt(folder.Get(), "tls_cert.pem", made.certPem, 0644, dir->NewFileOwner())) {
        refused = false;
        return Status::Error("the new TLS key and certificate cannot be written to " + home +
                             "/.quelvor_standalone");
      }
      keyPem = std::move(made.keyPem);
      certPem = std::move(made.certPem);
      id.created = true;
    }
    id.where = certName;
  }
  id.fingerprint = http::CertificateFingerprint(certPem);
  if (id.fingerprint.empty()) {
    return Status::Error("TLS certificate " + id.where + " holds no certificate");
  }
  auto context = http::TlsServerContext::Create(certPem, keyPem);
  // The key text is wiped before it goes: it lives on in OpenSSL's context only.
  std::fill(keyPem.begin(), keyPem.end(), '\0');
  if (!context.ok()) {
    return Status::Error("TLS certificate " + id.where + ": " + context.message());
  }
  id.context = std::move(context).value();
  return id;
}

std::vector<std::string> localHostNames() {
  std::vector<std::string> out;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    const std::string host = buf;
    const bool plain = !host.empty() && host.size() <= 253 &&
                       host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-.") == std::string::npos &&
                       host.front() != '.' && host.front() != '-';
    if (plain && host != "localhost") {
      out.push_back(host);
      if (host.find('.') == std::string::npos) out.push_back(host + ".local");
    }
  }
  out.push_back("localhost");
  return out;
}

std::vector<std::string> localAddresses() {
  std::vector<std::string> out{"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (!::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) continue;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      if (!::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) continue;
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace qrc
