#include "base/log.h"

#include <cstdio>
#include <string>

namespace qrc {
namespace {
void writeLine(std::FILE* f, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  ::flockfile(f);
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fflush(f);
  ::funlockfile(f);
}
}  // namespace

void LogLine(std::string_view line) {
  writeLine(stdout, line);
}
void LogLineStderr(std::string_view line) {
  writeLine(stderr, line);
}

}  // namespace qrc
