/*
 * Builds throwaway shell scripts that stand in for desktop tools, and restores the environment and
 * tool deadline when their scopes end. Each script logs its call before running its body, and
 * Calls reads that log back. Scripts are found through PATH, which points at the private directory
 * for as long as the FakeTools object lives.
 */
#include "engine/tests/fake_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/monitors.h"

namespace qrc::testing {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // An unset variable leaves old_ empty, so the destructor unsets it again instead of setting it
  // to an empty string.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

FakeTools::FakeTools(bool keepPath) {
  std::string tmpl = (fs::temp_directory_path() / "qrc-fake-tools-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer.
  dir_ = ::mkdtemp(tmpl.data());
  const char* old = std::getenv("PATH");
  path_.emplace("PATH", keepPath && old ? dir_ + ":" + old : dir_);
}

FakeTools::~FakeTools() {
  // PATH is restored first, so it never names a directory that is already gone.
  path_.reset();
  fs::remove_all(dir_);
}

void FakeTools::AddScript(const std::string& name, const std::string& script) {
  const std::string path = dir_ + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n"
                      << "echo x >> '" << dir_ << "/" << name << ".calls'\n"
                      << script << "\n";
  ::chmod(path.c_str(), 0755);
}

void FakeTools::Add(const std::string& name, const std::string& output, int status) {
  const std::string data = dir_ + "/" + name + ".out";
  std::ofstream(data) << output;
  // Output goes through a data file, so quotes or newlines in it need no shell escaping. The
  // absolute path to cat works even when PATH holds only fakes.
  AddScript(name, "/bin/cat '" + data + "'\nexit " + std::to_string(status));
}

void FakeTools::AddFromData(const std::string& name, const std::string& dataFile, int status) {
  AddScript(name, "/bin/cat '" + TestData(dataFile) + "'\nexit " + std::to_string(status));
}

void FakeTools::AddHung(const std::string& name) {
  // The background sleep inherits the script's output, so killing just the shell would leave the
  // pipe open.
  AddScript(name, "/bin/sleep 30 &\nwait");
}

ScopedToolDeadline::ScopedToolDeadline(std::chrono::milliseconds d) : old_(DesktopToolDeadline()) {
  SetDesktopToolDeadline(d);
}

ScopedToolDeadline::~ScopedToolDeadline() {
  SetDesktopToolDeadline(old_);
}

int FakeTools::Calls(const std::string& name) const {
  // A tool that was never called has no log; the reads then fail and the count is 0.
  std::ifstream in(dir_ + "/" + name + ".calls");
  int n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

std::string ReadTestData(const std::string& name) {
  std::ifstream in(TestData(name));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TestData(const std::string& name) {
  return std::string(QRC_ENGINE_TESTDATA) + "/" + name;
}

}  // namespace qrc::testing
