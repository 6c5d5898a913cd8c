#pragma once

#include <string_view>

namespace qrc {

// One log line, written and flushed at once so that lines from several threads never mix and
// a reader on a pipe sees each line when it happens.
void LogLine(std::string_view line);
void LogLineStderr(std::string_view line);

}  // namespace qrc
