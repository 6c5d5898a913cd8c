#pragma once

// Test support: a private directory of fake desktop tools put first on PATH, and scoped
// environment variables.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qrc::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is nullopt; restores it afterwards.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class FakeTools {
 public:
  // `keepPath`: the fakes come first on the existing PATH; otherwise PATH holds only them.
  explicit FakeTools(bool keepPath = true);
  ~FakeTools();

  // A tool that prints `output` (for the given first argument, or any when empty) and exits
  // with `status`. Calls are counted.
  void Add(const std::string& name, const std::string& output, int status = 0);
  // A tool that prints the recorded output kept in the test data file `dataFile`.
  void AddFromData(const std::string& name, const std::string& dataFile, int status = 0);
  // A tool whose output depends on its arguments: `script` is sh code run with them.
  void AddScript(const std::string& name, const std::string& script);
  // A tool that never answers: it starts a child of its own and waits for it.
  void AddHung(const std::string& name);
  int Calls(const std::string& name) const;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::optional<ScopedEnv> path_;
};

// A shorter deadline for desktop tools while it lives, so that hung fakes fail fast.
class ScopedToolDeadline {
 public:
  explicit ScopedToolDeadline(std::chrono::milliseconds d);
  ~ScopedToolDeadline();
  ScopedToolDeadline(const ScopedToolDeadline&) = delete;
  ScopedToolDeadline& operator=(const ScopedToolDeadline&) = delete;

 private:
  std::chrono::milliseconds old_;
};

std::string TestData(const std::string& name);
// The content of a test data file.
std::string ReadTestData(const std::string& name);

}  // namespace qrc::testing
