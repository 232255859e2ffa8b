// Reads a run's journal back (the format: journal_format.hpp), in memory
// bounded whatever the journal holds: the run's directories and groups kept
// in at most kMaxKeptBytes (a journal holding more is refused), and one
// group of renames read at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/record/journal_format.hpp"
#include "lib/record/journal_rules.hpp"
#include "lib/tree/identity.hpp"

namespace backup_rename {

struct JournalRename {
  std::uint64_t number = 0;     // in the order the run made them, from 0
  std::uint64_t directory = 0;  // its id; 0 is the root
  std::uint64_t ino = 0;
  std::string from;
  std::string to;
  int err = 0;  // the refusal's errno; 0 when none was recorded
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

// Where a journal ends, as its reader found it.
enum class JournalEnd {
  kFinished,  // its end record: the run finished
  kCutShort,  // at a last frame that is incomplete or does not check: a kill
              // or a power cut, and what it cut is not there
  kStopped,   // at a record that cannot be read past: a frame that breaks a
              // rule (journal_rules.hpp), or one that does not check with a
              // whole record after it. What follows is not known
};

// The record a stopped journal cannot be read past.
struct JournalStop {
  std::uint64_t record = 0;  // its number; the header is 1
  std::uint64_t offset = 0;  // of its frame
  Rule rule = 0;             // the rule it breaks; 0 for a frame that does not check
};

// "the journal cannot be read past record 12 (at byte 3456, which breaks
// rule R8)", as every program says it.
[[nodiscard]] std::string JournalStopText(const JournalStop& stop);

class JournalReader {
 public:
  // Reads the journal through once, holding each record to the rules
  // (journal_rules.hpp), up to its end (end() says which). Keeps the
  // header, the run's directories and where each group with renames
  // starts. Returns 0, the error number, kNotAJournal when it does not
  // start with a header, kOtherJournalVersion for a header of a version
  // it does not read, or kJournalBeyondBounds when what it would keep
  // passes the reader's bounds (R11, R12). A file with no whole record, as
  // a run killed before it wrote anything leaves (nothing, part of a
  // header, or zeros), reads with hasHeader() false.
  [[nodiscard]] int Read(int fd);

  [[nodiscard]] bool hasHeader() const { return rules_.hasHeader(); }
  [[nodiscard]] const HeaderRecord& header() const { return rules_.header(); }
  [[nodiscard]] bool finished() const { return end_ == JournalEnd::kFinished; }
  [[nodiscard]] JournalEnd end() const { return end_; }
  // Where end() is kStopped: the record it stops at.
  [[nodiscard]] const JournalStop& stop() const { return stop_; }
  [[nodiscard]] std::uint64_t renames() const { return rules_.renames(); }
  [[nodiscard]] std::uint64_t refused() const { return rules_.refused(); }
  // The refusals told by standing records (each a "file exists").
  [[nodiscard]] std::uint64_t standing() const { return rules_.standing(); }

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
  // What the rules count as a directory's keep (R12), its name aside.
  struct Directory {
    std::uint64_t parent;
    Identity identity;
    std::uint64_t nameAt;    // in names_
    std::uint32_t nameSize;  // a name is below PATH_MAX
  };
  static_assert(sizeof(Directory) <= kDirectoryKeep && sizeof(GroupSpan) <= kGroupKeep,
                "the rules count at least what the reader keeps");

  // A directory's path below the root ("" for the root), made in the time
  // of its length.
  [[nodiscard]] std::string RelativePath(std::uint64_t directory) const;
  // Takes the record at offset; false where the journal stops before it,
  // err set where it is to be refused whole instead.
  [[nodiscard]] bool Take(std::string_view payload, std::uint64_t offset, int& err);
  void Keep(const std::optional<GroupSpan>& group);
  // Takes the whole records held from at on, moving at past each: returns
  // the frame it stopped at (kRecord where one was not taken), err set
  // where the journal is to be refused whole.
  [[nodiscard]] Frame TakeHeld(std::string_view held, std::uint64_t heldOffset, std::size_t& at,
                               int& err);
  // Where the frame at offset does not check: whether a whole record
  // follows it where its length says, which no power cut leaves.
  [[nodiscard]] bool RecordFollows(std::uint64_t offset) const;

  int fd_ = -1;
  JournalRules rules_;
  JournalEnd end_ = JournalEnd::kCutShort;
  JournalStop stop_;
  // Deques, not vectors: growing one never holds two copies at once.
  std::deque<Directory> directories_;  // [0] is the root
  std::deque<char> names_;
  std::deque<GroupSpan> groups_;  // those that hold renames or standing refusals
};

}  // namespace backup_rename
