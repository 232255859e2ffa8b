/*
 * Plants bait files outside the tree, then shows whether a run touched them, by two means: the
 * inotify events queued since construction, and a snapshot compared with the first one.
 * ReplaceWithLink makes the swap that would lead a program there.
 */
#include "attack.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <stdexcept>

namespace harness {

Outside::Outside() {
  MakeFile(kOutside + "/common-auth", "outside: renamed through a stamped path");
  MakeFile(kOutside + "/common-1700000000", "outside: stamped");
  MakeFile(kOutside + "/b-1700000000", "outside: a name the account picked");
  MakeFile(kOutside + "/b/common-1700000000", "outside: one level down");
  MakeFifo(kOutside + "/fifo");
  // Taken before the watches exist, so that its own reads queue no events.
  before_ = Snapshot(kOutside);
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) throw std::runtime_error("inotify_init1");
  // An inotify watch does not reach into subdirectories, so b needs its own.
  for (const std::string& dir : {kOutside, kOutside + "/b"}) {
    if (::inotify_add_watch(inotify_, dir.c_str(), IN_ALL_EVENTS) < 0) {
      throw std::runtime_error("inotify_add_watch " + dir);
    }
  }
}

Outside::~Outside() { ::close(inotify_); }

void Outside::ExpectUntouched() {
  // Read before the snapshot below, whose own opens and reads would show up as events.
  const std::vector<std::string> events = Events();
  EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
  EXPECT_EQ(Snapshot(kOutside), before_) << Describe(Snapshot(kOutside));
  static_cast<void>(Events());  // the snapshot's own reads
}

std::vector<std::string> Outside::Events() const {
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[8192];
  ssize_t n;
  // The descriptor is non-blocking: an empty queue makes read fail, which ends the loop.
  while ((n = ::read(inotify_, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      events.push_back(std::string(e->len > 0 ? e->name : ".") + " mask " +
                       std::to_string(e->mask));
      // Records vary in length: len counts the name with its padding, and is 0 for the watched
      // directory itself.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return events;
}

// Puts a symbolic link to target where path was; what was there is kept
// beside it, as path.moved.
void ReplaceWithLink(const std::string& path, const std::string& target) {
  // The rename comes first, as symlink fails where the name still exists.
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0) << path;
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

}  // namespace harness
