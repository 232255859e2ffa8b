// Writes the journal of one run. Its part of the write-ahead rule
// (rename_group.hpp): W1 in Create, the fdatasync of W2 and W4 (Sync), and
// W5, which it keeps by writing nothing after a failure. Each record is
// held to the journal's rules (journal_rules.hpp) before it is appended,
// and one they refuse is not written: the writer never writes what its
// reader would stop at. Records are written as they gather, 64 KiB at a
// time, so that a group's memory is not also held in its records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/record/journal_format.hpp"
#include "lib/record/journal_rules.hpp"
#include "lib/system/fd.hpp"

namespace backup_rename {

// The header of a run that starts now: the TZ it was given (as RecordedTz
// bounds it), the zone file it uses ("" for UTC), and the identity of the
// root it renames in (rootFd, -1 where the root could not be opened).
[[nodiscard]] HeaderRecord RunHeader(int rootFd, std::optional<std::string> tz,
                                     std::string zoneFile);

class JournalWriter {
 public:
  // Creates a new journal for the run in the caller's journals' directory
  // (runs.hpp), named after the run's start, writes its header and makes
  // both durable. Returns 0 or the error number; path() names what could
  // not be made.
  [[nodiscard]] int Create(const HeaderRecord& header);

  // Starts a group; the records after it up to the next Sync are its own.
  void BeginGroup();
  // Each returns the record's number (the directory's id, the rename's
  // number), or nothing where the record is one the journal cannot hold:
  // nothing is written then, refusal() says why, and the caller must not
  // make that rename (W3).
  [[nodiscard]] std::optional<std::uint64_t> Directory(std::uint64_t parent, std::string_view name,
                                                       const Identity& identity);
  [[nodiscard]] std::optional<std::uint64_t> Rename(std::uint64_t directory, std::uint64_t ino,
                                                    std::string_view from, std::string_view to);
  // Why the last record was not written: ENAMETOOLONG for a name a record
  // cannot hold (journal_format.hpp, IsValid), kJournalCannotHold for one
  // past the rules' other bounds.
  [[nodiscard]] int refusal() const { return refusal_; }
  // These are false where the record is not written (never, for the
  // refusals this tool makes: they are counted where they are told).
  [[nodiscard]] bool Refused(std::uint64_t rename, int err);
  // Refusals first .. first + count - 1 of the run base, standing again.
  [[nodiscard]] bool Standing(std::string_view base, std::uint64_t first, std::uint64_t count);

  // Bytes of records since the last Sync.
  [[nodiscard]] std::size_t unsynced() const { return unsynced_ + buffer_.size(); }
  // Whether a write has failed: the next Sync returns its error.
  [[nodiscard]] bool failed() const { return err_ != 0; }

  // Writes what is gathered and makes every record durable (fdatasync).
  // Returns 0 or the error number; after an error nothing more is written.
  [[nodiscard]] int Sync();
  // Writes the end record and syncs. Returns 0 or the error number.
  [[nodiscard]] int Finish();

  [[nodiscard]] const std::string& path() const { return path_; }
  // This run's id, after Create.
  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] std::uint64_t syncs() const { return syncs_; }

 private:
  // Appends the record that scratch_ holds where the rules take it;
  // refusal_ says why not.
  [[nodiscard]] bool Add();
  // Writes the buffer out once it holds kWriteSize.
  void Gathered();
  [[nodiscard]] int Write();
  [[nodiscard]] int Fail(int err);

  UniqueFd fd_;
  int err_ = 0;
  std::string path_;
  std::string id_;
  std::string buffer_;
  std::string scratch_;  // the record being added
  JournalRules rules_;
  std::uint64_t size_ = 0;  // of the records added, written or not
  int refusal_ = 0;
  std::size_t unsynced_ = 0;
  std::uint64_t syncs_ = 0;
};

}  // namespace backup_rename
