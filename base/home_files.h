#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace qrc {

// Files below a user's home directory. The home's user may turn any name there into a link,
// a FIFO or a huge file, and the agent often runs as root, so nothing below the home is
// reached by path: every folder step is an openat with O_NOFOLLOW | O_DIRECTORY from the
// folder before it, files are opened O_NOFOLLOW, only regular files are read and only up to a
// bound, and files are replaced by renaming a fresh file over them. A link at any step is a
// failure. Relative paths ("a/b/name") may not hold empty, "." or ".." elements.

// Who new files and folders belong to; only a root agent hands them over.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};

struct ReplaceModes {
  mode_t file = 0644;
  mode_t folder = 0755;  // for folders that have to be created
};

// Makes the name of a temporary file beside `name`; `attempt` counts from 0.
using TempNameFunc = std::function<std::string(std::string_view name, int attempt)>;

// ".<name>.<16 random hex digits>.tmp": hidden and not guessable in advance.
std::string RandomTempName(std::string_view name, int attempt);

// Opens the folder `rel` below the folder `dirFd`, one step at a time without following
// links. With `create`, missing folders are made with exactly that mode whatever the umask
// and, with `owner`, handed to the owner. An invalid descriptor on any failure.
UniqueFd OpenFolderAt(int dirFd, std::string_view rel, std::optional<mode_t> create = std::nullopt,
                      std::optional<FileOwner> owner = std::nullopt);

// Looks at an opened file's status (owner, mode) before anything is read; false: not read.
using FileCheck = std::function<bool(const struct stat&)>;

// The whole content of the regular file `rel` below `dirFd` when it holds at most `maxBytes`.
// nullopt when a step is missing or a link, the file is no regular file (a FIFO, a device, a
// folder), is longer than `maxBytes`, `admit` refuses it, or it cannot be read. Never blocks
// on the file's kind.
std::optional<std::string> ReadFileAt(int dirFd, std::string_view rel, std::size_t maxBytes,
                                      const FileCheck& admit = {});

// Replaces `name` in the folder `folderFd` with `content`: a new file created O_EXCL beside it
// (names from `tempName` until one is free, a bounded number of tries) is written, synced,
// given `mode` and `owner`, and renamed over `name`. An existing `name` that is not a regular
// file (a link included) is left alone and the call fails. False on failure, with the new
// file removed again; the old file is then left as it was.
bool ReplaceFileAt(int folderFd, std::string_view name, std::string_view content, mode_t mode,
                   std::optional<FileOwner> owner, const TempNameFunc& tempName = RandomTempName);

// A home directory opened once, with the owner that a root agent gives what it creates there.
class HomeDir {
 public:
  // The home itself is opened by its path as given: it comes from the command line, HOME or
  // the listing of /home, none of which the home's user can change. nullopt unless it is a
  // directory.
  static std::optional<HomeDir> Open(const std::string& path);

  int Fd() const { return fd_.Get(); }
  // The home's owner when the agent runs as root; nullopt otherwise (files stay the agent's).
  const std::optional<FileOwner>& NewFileOwner() const { return owner_; }

  // Whether `name` exists directly in the home, as anything (a link included).
  bool Has(std::string_view name) const;
  std::optional<std::string> ReadFile(std::string_view rel, std::size_t maxBytes,
                                      const FileCheck& admit = {}) const;
  // Creates the missing folders of `rel`, then replaces its file (see ReplaceFileAt).
  bool ReplaceFile(std::string_view rel, std::string_view content, ReplaceModes modes = {}) const;

 private:
  HomeDir(UniqueFd fd, std::optional<FileOwner> owner) : fd_(std::move(fd)), owner_(owner) {}

  UniqueFd fd_;
  std::optional<FileOwner> owner_;
};

}  // namespace qrc
