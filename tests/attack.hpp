// The tree writer's tools, for the tests that attack the programs: a
// directory outside the tree that must stay untouched, and swaps made at
// the exact call, from seccomp notifications.
#pragma once

#include <sys/syscall.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace harness {

inline const std::string kOutside = "/data/mongobackupdata/outside";
inline const std::string kLoop = "too many levels of symbolic links";

// A directory outside the tree holding what an attack would want renamed or
// opened. Every event on it is watched with inotify, so an open, a read or a
// change there shows, not only a rename.
class Outside {
 public:
  Outside();
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;
  ~Outside();

  // Nothing in it was opened, read, changed, created, moved or removed.
  void ExpectUntouched();

 private:
  std::vector<std::string> Events() const;

  Tree before_;
  int inotify_ = -1;
};

// Puts a symbolic link to target where path was; what was there is kept
// beside it, as path.moved.
void ReplaceWithLink(const std::string& path, const std::string& target);

// One swap, made while the tool's open of `at` (or, with below, of a path
// below it) is held; with arm, only once an open of arm has been seen.
struct Swap {
  std::string arm = {};
  std::string at = {};
  bool below = false;
  std::function<void()> act = {};

  bool armed = false;
  bool done = false;

  // A trap's answer: the call is always carried out, after the swap.
  int OnOpen(const std::string& path) {
    if (done) return 0;
    if (!armed) {
      armed = arm.empty() || path == arm;
      if (!arm.empty()) return 0;
    }
    if (path == at || (below && path.starts_with(at + "/"))) {
      done = true;
      act();
    }
    return 0;
  }
};

// With openat2 or, where the kernel lacks it, one component at a time.
struct Mode {
  const char* name;
  std::vector<std::pair<long, int>> fail;
};
inline const Mode kModes[] = {{"openat2", {}}, {"without openat2", {{SYS_openat2, ENOSYS}}}};

}  // namespace harness
