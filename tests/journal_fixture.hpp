// Journals for the tests: one read back as plain values, and bytes made
// record by record with an encoder of the tests' own (the header excepted),
// for journals a run would never write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "lib/record/journal_format.hpp"
#include "lib/record/journal_reader.hpp"

namespace harness {

struct ReadRename {
  std::string dir;  // relative to the root
  std::uint64_t ino;
  std::string from;
  std::string to;
  int err;
  bool operator==(const ReadRename&) const = default;
};

struct ReadJournal {
  int err = 0;
  bool hasHeader = false;
  bool finished = false;
  backup_rename::JournalEnd end = backup_rename::JournalEnd::kCutShort;
  backup_rename::JournalStop stop;  // where end is kStopped
  backup_rename::HeaderRecord header;
  std::vector<ReadRename> renames;           // in the order the run made them
  std::vector<backup_rename::Birth> births;  // each rename's file's
};

// Reads the journal at path (copied first, so that the original's access
// time is not touched).
ReadJournal ReadJournalFile(const std::string& path);
// Reads journal bytes.
ReadJournal ReadJournalBytes(const std::string& bytes);

// The birth time of what stands at path below the root, as statx gives it
// (unknown where the file system keeps none).
backup_rename::Birth BirthAt(const std::string& path);

// Runs backup-rename-undo; unprivileged: as nobody, the journals'
// directory left root's.
RunResult RunUndo(const std::vector<std::string>& args, bool unprivileged = false);

// The undo's run, with its peak resident memory (VmHWM, in KiB) read as it
// exits: its own, whatever the test's process held when it forked it.
struct Measured {
  int exitCode = -1;
  std::string out;
  long peakKiB = 0;
};
Measured RunUndoMeasured(const std::vector<std::string>& args);

// The undo's line for one rename, paths relative to the root.
std::string Arrow(const std::string& from, const std::string& to);

// The one journal in the journals' directory.
std::string OnlyJournal();

// The number of records of this type in a journal's bytes, up to its last
// whole one.
std::size_t CountRecords(const std::string& bytes, char type);

// The call a trapped process is held in: "fdatasync PATH", "fsync PATH"
// (what its descriptor names), "open" or "rename"; "other" for the rest.
std::string HeldCall(int pid);

// A journal's bytes with its header's version changed, every frame's CRC
// made anew with crc (the earlier format's, or this one's), and its
// renames' records as that version wrote them.
std::string OfVersion(std::string journal, std::uint64_t version,
                      std::uint32_t (*crc)(std::string_view));

// The header of a run started at start, of the store's root as it is now.
backup_rename::HeaderRecord HeaderOfTheRoot(std::int64_t start);

class JournalBytes;
// Writes the journal that make builds on header, at path, from a child, so
// that its making keeps no memory in the test's process.
void WriteJournalApart(const std::string& path, const backup_rename::HeaderRecord& header,
                       const std::function<void(JournalBytes&)>& make);

// A journal's bytes, built record by record.
class JournalBytes {
 public:
  explicit JournalBytes(const backup_rename::HeaderRecord& header);
  JournalBytes& Group(std::uint64_t firstRename);
  JournalBytes& Directory(std::uint64_t id, std::uint64_t parent, const std::string& name,
                          const backup_rename::Identity& identity);
  // With a birth (unknown by default), the record as this version writes
  // it; with none, as the versions before births wrote it.
  JournalBytes& Rename(std::uint64_t directory, std::uint64_t ino, const std::string& from,
                       const std::string& to,
                       const std::optional<backup_rename::Birth>& birth = backup_rename::Birth{});
  JournalBytes& Refused(std::uint64_t rename, int err);
  JournalBytes& Standing(const std::string& base, std::uint64_t first, std::uint64_t count);
  JournalBytes& End();
  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace harness
