// Reads a run's journal back (the format: journal_format.hpp), in memory
// bounded whatever the journal holds: the run's directories and groups kept
// in at most kMaxKeptBytes (a journal holding more is refused), and one
// group of renames read at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "lib/record/journal_format.hpp"
#include "lib/tree/identity.hpp"

namespace backup_rename {

struct JournalRename {
  std::uint64_t number = 0;     // in the order the run made them, from 0
  std::uint64_t directory = 0;  // its id; 0 is the root
  std::uint64_t ino = 0;
  std::string from;
  std::string to;
  int err = 0;  // the refusal's errno; 0 when none was recorded
  Birth birth;  // the file's; unknown before kFirstBirthVersion
};

// One refusal as a journal records it: a rename refused, in full, or a
// range of an earlier run's refusals standing again (standing.hpp resolves
// those).
struct JournalRefusal {
  bool standing = false;
  JournalRename rename;  // in full: the rename and its error
  std::string relative;  // in full: its directory's path below the root
  StandingRecord range;  // standing
};

// What the reader keeps of the run's directories (each its fixed part and
// its name) and of its groups of renames, at most. A store's night of
// renames in a million directories of 24-byte names, or in four million
// groups, stays within it.
inline constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;

class JournalReader {
 public:
  // Reads the journal through once, checking each record against those
  // before it, up to the last whole one that fits: what follows is what a
  // kill or a power cut cut short. Keeps the header, the run's directories
  // and where each group with renames starts. Returns 0, the error number,
  // kNotAJournal when it does not start with a header of this version, or
  // kJournalBeyondBounds when what it would keep passes kMaxKeptBytes or a
  // directory's path could not be opened (PATH_MAX). A file with no whole
  // record, as a run killed before it wrote anything leaves (nothing, part
  // of a header, or zeros), reads with hasHeader() false.
  [[nodiscard]] int Read(int fd);

  [[nodiscard]] bool hasHeader() const { return hasHeader_; }
  [[nodiscard]] const HeaderRecord& header() const { return header_; }
  [[nodiscard]] bool finished() const { return finished_; }
  [[nodiscard]] std::uint64_t renames() const { return renames_; }
  [[nodiscard]] std::uint64_t refused() const { return refused_; }
  // The refusals told by standing records (each a "file exists").
  [[nodiscard]] std::uint64_t standing() const { return standing_; }

  // A directory's identity, as the run found it.
  [[nodiscard]] Identity DirectoryIdentity(std::uint64_t directory) const;

  // Hands every rename to onRename with its refusal, if any, and its
  // directory's path below the root, one group read at a time: in the order
  // the run made them, or newest first. Returns 0 or the error number.
  using OnRename = std::function<void(const JournalRename&, const std::string& relative)>;
  [[nodiscard]] int ForEachRename(bool newestFirst, const OnRename& onRename) const;
  // The same, up to the first rename for which onRename returns false.
  using WhileRename = std::function<bool(const JournalRename&, const std::string& relative)>;
  [[nodiscard]] int ForEachRenameWhile(bool newestFirst, const WhileRename& onRename) const;

  // A stretch of the journal's records, read forward a block at a time:
  // one record and a block held, whatever the stretch's length.
  class Records {
   public:
    Records() = default;
    Records(int fd, std::uint64_t start, std::uint64_t end, Checksum sum)
        : fd_(fd), base_(start), end_(end), sum_(sum) {}
    // The next whole record, and its offset in the file; false at the end
    // of the stretch, where it holds no whole record, or on a read error
    // (err).
    [[nodiscard]] bool Next(std::string_view& payload, std::uint64_t& offset, int& err);

   private:
    int fd_ = -1;
    std::uint64_t base_ = 0;  // the file offset of held_[0]
    std::uint64_t end_ = 0;
    Checksum sum_ = Checksum::kCrc32c;
    std::string held_;
    std::size_t at_ = 0;
  };

  // The refusals of one group, in the order the run told them, read
  // forward: memory is a few bytes for each of the group's renames,
  // whatever the group's length.
  class GroupRefusals {
   public:
    // Indexes group index of journal. Returns 0 or the error number.
    [[nodiscard]] int Open(const JournalReader& journal, std::size_t index);
    // The next refusal into out; end set where there is none. Returns 0 or
    // the error number.
    [[nodiscard]] int Next(JournalRefusal& out, bool& end);

   private:
    const JournalReader* journal_ = nullptr;
    std::uint64_t first_ = 0;              // the number of the group's first rename
    std::vector<std::uint64_t> renameAt_;  // each 'R' record's offset in the file
    Records records_;
    std::string rename_;  // one 'R' record, read again for its refusal
    std::uint64_t pathOf_ = 0;
    bool havePath_ = false;
    std::string relative_;  // the path of directory pathOf_
  };

  // The groups that hold renames or standing refusals.
  [[nodiscard]] std::size_t groups() const { return groups_.size(); }

 private:
  struct Directory {
    std::uint64_t parent;
    Identity identity;
    std::uint64_t nameAt;    // in names_
    std::uint32_t nameSize;  // a name is below PATH_MAX
    std::uint32_t pathSize;  // of its path below the root, below PATH_MAX
  };
  struct Group {
    std::uint64_t start;  // offset of its 'G' record
    std::uint64_t end;    // of its last record
  };
  class Scan;

  // A directory's path below the root ("" for the root), made in the time
  // of its length.
  [[nodiscard]] std::string RelativePath(std::uint64_t directory) const;
  [[nodiscard]] int TakeHeader(std::string_view payload);
  // Keeps a directory or a group if the bound allows; false when not.
  [[nodiscard]] bool KeepDirectory(const DirectoryRecord& d);
  [[nodiscard]] bool KeepGroup(const Group& g);

  int fd_ = -1;
  bool hasHeader_ = false;
  bool finished_ = false;
  HeaderRecord header_;
  std::uint64_t renames_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t standing_ = 0;
  // Deques, not vectors: growing one never holds two copies at once.
  std::deque<Directory> directories_;  // [0] is the root
  std::deque<char> names_;
  std::deque<Group> groups_;  // those that hold renames or standing refusals
  std::size_t kept_ = 0;      // bytes of the three, as counted against kMaxKeptBytes
};

}  // namespace backup_rename
