// The guard's origin host against a second reading written apart from it, over the admission
// fuzzer's seeds and the look-alikes that once passed: both must agree on every input, on
// whether it is an origin at all and on its host.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admission/guard.h"
#include "base/strings.h"

namespace qrc {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The grammar of RFC 3986 cut down to an origin, as one expression: scheme "://" host
// [":" *DIGIT] and at most a "/" after it; the host an IPv6 address in brackets or a name of
// unreserved and sub-delims characters (no percent escapes), and nothing else.
std::optional<std::string> strictOriginHost(const std::string& o) {
  static const std::regex kOrigin(
      R"(^(?:[hH][tT][tT][pP][sS]?)://(?:\[([0-9A-Fa-f:.]+)\]|([-A-Za-z0-9._~!$&'()*+,;=]+))(?::[0-9]*)?/?$)");
  std::smatch m;
  if (!std::regex_match(o, m, kOrigin)) return std::nullopt;
  if (m[1].matched) {
    unsigned char buf[16];
    if (::inet_pton(AF_INET6, m[1].str().c_str(), buf) != 1) return std::nullopt;
    return lower(m[1].str());
  }
  return lower(m[2].str());
}

// Every line of every seed of the admission fuzzer (its target and header values, origins
// among them), each as it is and with its scheme, if any, replaced by "http", and each behind
// "http://".
std::set<std::string> corpusCandidates() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(QRC_ADMISSION_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) continue;
    std::string_view rest = std::string_view(data).substr(1);  // the flags byte
    while (true) {
      const std::size_t nl = rest.find('\n');
      const std::string line(rest.substr(0, nl));
      out.insert(line);
      out.insert("http://" + line);
      if (const std::size_t sep = line.find("://"); sep != std::string::npos) {
        out.insert("http" + line.substr(sep));
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return out;
}

TEST(OriginHost, AgreesWithAStrictAuthorityReadingOverTheFuzzSeeds) {
  std::set<std::string> inputs = corpusCandidates();
  ASSERT_GT(inputs.size(), 500u) << "the admission seeds were not found";
  for (const char* o :
       {"https://127.0.0.1.evil.example", "http://127.0.0.1x", "http://[::1].evil",
        "http://[::1]x:80", "http://127.0.0.1:80x", "http://127.0.0.1.", "http://localhost:3000",
        "https://[::1]:3000", "http://[fe80::1]:80/", "http://[::ffff:1.2.3.4]", "http://a@b",
        "http://%6cocalhost", "http://[v1.x]", "http://localhost:", "http://:80", "http://"}) {
    inputs.insert(o);
  }
  std::size_t hosts = 0;
  for (const std::string& raw : inputs) {
    const std::string input(TrimSpace(raw));
    const auto want = strictOriginHost(input);
    EXPECT_EQ(OriginHostName(input), want) << "origin: " << input;
    hosts += want.has_value();
  }
  // Both readings must also have found hosts, or the comparison says little.
  EXPECT_GT(hosts, 100u);
}

}  // namespace
}  // namespace qrc
