// The night's figures for node exporter's textfile collector, in
// backup-rename.prom of its directory. That directory belongs to another
// account (prometheus, on Debian), which may put anything at any name in
// it at any instant: the file is made new there without following a link,
// written, its mode set and synced through its own descriptor, then
// renamed over backup-rename.prom in the directory held open, so whatever
// stands at either name (a link, a directory, a FIFO) is never followed.
#pragma once

#include <cstdint>
#include <string>

namespace checked {

inline constexpr std::string_view kFiguresName = "backup-rename.prom";

// A night's figures are written twice: as it starts (finished false: the
// figures of a night under way, its start as its last run), so that a
// night that cannot write them leaves a file older than a day, which the
// alerts see; and as it ends.
struct Figures {
  std::int64_t started = 0;  // Unix seconds
  std::int64_t ended = 0;
  bool finished = true;
  bool clean = false;
  std::uint64_t renamed = 0;
  std::uint64_t collisions = 0;
  std::uint64_t faults = 0;
  std::uint64_t newCollisions = 0;
  bool walkStopped = false;
  std::uint64_t journalBytes = 0;
};

// The last success that the file in dirfd tells, read without following a
// link or waiting on a FIFO, from its first 64 KiB; 0 where it tells none.
[[nodiscard]] std::int64_t LastSuccess(int dirfd);

// The text of the file: the last success is ended on a clean night, and
// lastSuccess otherwise.
[[nodiscard]] std::string FiguresText(const Figures& figures, std::int64_t lastSuccess);

// Writes the figures in directory dir, where it exists. Returns 0, ENOENT
// where there is no such directory (nothing to do), or the error number.
[[nodiscard]] int WriteFigures(const std::string& dir, const Figures& figures);

}  // namespace checked
