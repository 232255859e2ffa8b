// Reads a run's journal back (the format: journal_format.hpp), in memory
// bounded by one group of renames and the run's directories, whatever the
// journal's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "journal_format.hpp"
#include "store.hpp"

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
// range of an earlier run's refusals standing again (refusals.hpp resolves
// those).
struct JournalRefusal {
  bool standing = false;
  JournalRename rename;  // in full: the rename and its error
  std::string relative;  // in full: its directory's path below the root
  StandingRecord range;  // standing
};

class JournalReader {
 public:
  // Reads the journal through once, checking each record against those
  // before it, up to the last whole one that fits: what follows is what a
  // kill or a power cut cut short. Keeps the header, the run's directories
  // and where each group starts. Returns 0, the error number, or
  // kNotAJournal when it does not start with a header of this version. A
  // file with no whole record, as a run killed before it wrote anything
  // leaves (nothing, part of a header, or zeros), reads with hasHeader()
  // false.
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

  // The groups, and the refusals of one in the order the run told them.
  // Returns 0 or the error number.
  [[nodiscard]] std::size_t groups() const { return groups_.size(); }
  [[nodiscard]] int GroupRefusals(std::size_t index, std::vector<JournalRefusal>& out) const;

 private:
  struct Directory {
    std::uint64_t parent;
    std::string name;
    Identity identity;
  };
  struct Group {
    std::uint64_t start;  // offset of its 'G' record
    std::uint64_t end;    // of its last record
  };
  class Scan;

  // A directory's path below the root ("" for the root).
  [[nodiscard]] std::string RelativePath(std::uint64_t directory) const;
  [[nodiscard]] int TakeHeader(std::string_view payload);
  [[nodiscard]] int ParseGroup(std::string_view bytes, std::vector<JournalRename>& group) const;

  int fd_ = -1;
  bool hasHeader_ = false;
  bool finished_ = false;
  HeaderRecord header_;
  std::uint64_t renames_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t standing_ = 0;
  std::vector<Directory> directories_;  // [0] is the root
  std::vector<Group> groups_;
};

}  // namespace backup_rename
