// The rename journal: one file per run under /var/lib/backup-rename, written
// before the renames it describes, so that every run can be taken back.
//
// A journal is a sequence of records, each framed as
//   u32 payload length, u32 CRC-32 of the payload, payload
// (little-endian), the payload a type byte and its fields: integers as u64,
// texts as a u32 length and their bytes (names hold any byte but NUL and
// "/"). A reader takes the records up to the last whole one whose CRC
// matches: what a kill or a power cut cut short is not there.
//
//   'H'  header: version, start time (s, ns, UTC), TZ (set?, value), the
//        zone file chosen ("" for UTC), the root's device and inode
//   'D'  a directory: its path relative to the root ("" for the root),
//        device and inode; the renames after it are made in it
//   'R'  a rename about to be made: the entry's inode, old name, new name
//   'F'  a refused rename: the number of its 'R' record (from 0), errno
//   'E'  the end: the run finished
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.hpp"
#include "store.hpp"

namespace backup_rename {

inline constexpr std::string_view kJournalDir = "/var/lib/backup-rename";
inline constexpr std::string_view kJournalSuffix = ".journal";
inline constexpr std::string_view kUndoneSuffix = ".undone";  // beside a journal that was undone
inline constexpr std::uint64_t kJournalVersion = 1;

struct JournalHeader {
  std::int64_t startSeconds = 0;
  std::uint32_t startNanoseconds = 0;
  std::optional<std::string> tz;  // nothing when TZ was unset
  std::string zoneFile;           // empty: UTC
  Identity root;
};

struct JournalDirectory {
  std::string relative;  // "" for the root
  Identity identity;
};

struct JournalRename {
  std::size_t directory = 0;  // index into Journal::directories
  std::uint64_t ino = 0;
  std::string from;
  std::string to;
  int err = 0;  // the refusal's errno; 0 when none was recorded
};

struct Journal {
  JournalHeader header;
  std::vector<JournalDirectory> directories;
  std::vector<JournalRename> renames;  // in the order the run made them
  bool finished = false;               // the end record is there
};

// One directory's run of renames, as the walk journals it: the 'D' record
// and the 'R' records after it, with the refusals ('F') that follow them.
struct JournalBatch {
  JournalDirectory directory;
  std::vector<JournalRename> renames;  // their directory field is not set
  std::uint64_t first = 0;             // the journal's number of the first
};

// Reads a journal up to its last whole record, one batch at a time, in
// memory bounded by the largest batch: onBatch is called with each, and may
// take what it holds. Returns 0 or the error number; EBADMSG when its first
// whole record is not a header of this version; hasHeader false for a file
// with no whole record.
[[nodiscard]] int ReadJournalBatches(int fd, JournalHeader& header, bool& hasHeader, bool& finished,
                                     const std::function<void(JournalBatch&)>& onBatch);

// Reads a journal up to its last whole record. Returns 0 or the error
// number; EBADMSG when its first whole record is not a header of this
// version. A file with no whole record, as a run killed before it wrote
// anything leaves, reads as a journal without header: hasHeader false.
[[nodiscard]] int ReadJournal(int fd, Journal& out, bool& hasHeader);

// Writes the journal of one run. Records are gathered in memory and written
// by Flush, which the walk calls before it makes the renames they describe:
// one write for a batch of renames, never one per rename. The data is synced
// at most about once a second, and at Finish.
class JournalWriter {
 public:
  // Creates the directory (0700) when it is missing and a new journal in it,
  // named after the start time, and writes the header. Returns 0 or the
  // error number; path is set to what could not be made.
  [[nodiscard]] int Create(const JournalHeader& header, std::string& path);

  [[nodiscard]] bool active() const { return fd_.valid(); }

  void Directory(std::string_view relative, const Identity& identity);
  // Returns the rename's number, for Refused.
  std::uint64_t Rename(std::uint64_t ino, std::string_view from, std::string_view to);
  void Refused(std::uint64_t rename, int err);
  [[nodiscard]] std::size_t pending() const { return buffer_.size(); }

  // Writes what is gathered. Returns 0 or the error number; after an error
  // the journal is closed and nothing more is written.
  [[nodiscard]] int Flush();
  // Writes the end record and syncs. Returns 0 or the error number.
  [[nodiscard]] int Finish();

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  // A record is framed in place: its type and fields are appended between
  // the two calls, and EndRecord sets its length and CRC.
  [[nodiscard]] std::size_t BeginRecord(char type);
  void EndRecord(std::size_t at);
  [[nodiscard]] int Fail(int err);

  UniqueFd fd_;
  std::string path_;
  std::string buffer_;
  std::uint64_t renames_ = 0;
  std::int64_t lastSyncNs_ = 0;
};

// The journals in the directory, by id (file name without its suffix),
// newest first. Returns 0 or the error number.
[[nodiscard]] int ListJournals(int dirfd, std::vector<std::string>& ids);

}  // namespace backup_rename
