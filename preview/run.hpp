// Running the real backup-rename, the one installed beside the preview, in
// the sandbox, as the unit would run it, and keeping what it printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/system/fd.hpp"
#include "unit.hpp"

namespace preview {

// Who runs the tool: the unit's User= and Group= where it sets them.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user = "root";
};

// Resolves the unit's user and group; root when it sets none.
[[nodiscard]] RunAs RunAsFor(const UnitSettings& unit);

// The tool's two streams, each in a memory file of its own (never in this
// process's memory), and how it ended.
struct ToolRun {
  backup_rename::UniqueFd out;
  backup_rename::UniqueFd err;
  int status = -1;
};

// A memory file of the tool's, mapped for reading whole, for as long as
// the object lives (the tool's output is bounded: its first 1,000 refused
// renames, and a stopped walk's lines).
class MappedStream {
 public:
  explicit MappedStream(int fd);
  MappedStream(const MappedStream&) = delete;
  MappedStream& operator=(const MappedStream&) = delete;
  ~MappedStream();
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  void* map_ = nullptr;
};

// The tool beside this program; refuses to run without one.
[[nodiscard]] std::string FindTool();

// Runs it to its end, as runAs, with the unit's TZ where a unit is loaded
// (unset when it sets none), or this program's own TZ. It dies with the
// preview (PR_SET_PDEATHSIG), and runs in a process group of its own.
//
// The wait is bounded: the account it runs as may stop it (SIGSTOP), or
// keep it from ending. A tool that stops, even for a moment, or that still
// runs after bound, fails the preview (kToolFailed), its whole process
// group killed first.
[[nodiscard]] ToolRun RunTool(const std::string& tool, const RunAs& runAs, const UnitSettings& unit,
                              std::chrono::seconds bound);

// How long the tool may run: 10 minutes, and 10 ms more for each inode in
// use on the store's file system (a walk of a million files takes well
// under a minute); 2 hours (the unit's TimeoutStartSec=) where the file
// system counts no inodes.
[[nodiscard]] std::chrono::seconds ToolTimeBound(std::uint64_t inodesInUse, bool counted);

}  // namespace preview
