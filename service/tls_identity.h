#pragma once

// The agent's TLS certificate: a real one named on the command line, or a self-signed one made
// at first start and kept in the agent user's home.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "http/tls.h"

namespace qrc {

struct TlsIdentity {
  std::shared_ptr<http::TlsServerContext> context;
  std::string fingerprint;  // SHA-256 of the certificate, "AB:CD:…"
  bool created = false;     // made at this start
  std::string where;        // the files it came from, for the log
};

// The self-signed pair's files below a home.
inline constexpr const char* kTlsCertFile = ".quelvor_standalone/tls_cert.pem";
inline constexpr const char* kTlsKeyFile = ".quelvor_standalone/tls_key.pem";

// With both paths given, reads those files (a regular file each, at most 1 MiB; links allowed:
// the command line is the administrator's). Otherwise loads, or at first start makes, the
// self-signed pair below `home`: nothing followed through a link, the key a regular file of
// the expected owner (the home's owner for a root agent, else the agent's user) that only its
// owner may read, the new key written 0600 and the certificate 0644 by atomic replace. A key
// file that is a link, another user's, readable by others or not a key is an error, never
// replaced. `names` and `addresses` become the new certificate's alternative names. On
// failure `refused` tells a file that is there but may not be used (or named files that fail)
// from a pair that merely cannot be made or kept (no folder that can be reached without a
// link, no right to write).
Result<TlsIdentity> loadTlsIdentity(const std::string& certPath, const std::string& keyPath,
                                    const std::string& home, const std::vector<std::string>& names,
                                    const std::vector<std::string>& addresses, bool& refused);

// This machine's names for a certificate: the host name (when it is a plain DNS name), its
// ".local" form and "localhost".
std::vector<std::string> localHostNames();
// Its addresses: loopback and every address of an interface that is up (IPv6 link-local ones
// left out: they need a zone no URL carries).
std::vector<std::string> localAddresses();

}  // namespace qrc
