// The rename journal's format: one file per run, a sequence of records,
// each framed as
//   u32 payload length, u32 CRC-32C of the payload, payload
// (little-endian). A payload is a type byte and its fields: integers as
// u64 or u32, texts as a u32 length and their bytes. What a sequence of
// records must be, the rules R1 to R12, and the one validator that both
// the writer and the reader run: journal_rules.hpp.
//
//   'H'  header: version, start time (s, ns, UTC), TZ (set?, value), the
//        zone file chosen ("" for UTC), the root's device and inode
//   'G'  a group: the number of its first rename (renames count from 0).
//        Its records were made durable by one sync before any of its
//        renames was made (W2, rename_group.hpp); the refusals among them
//        follow them, before the next group
//   'D'  a directory: its id (1, 2, ... in order; 0 is the root), its
//        parent's id (lower), its name, device and inode
//   'R'  a rename about to be made: its directory's id, the entry's inode,
//        old name, new name
//   'F'  a refused rename of the group: its number, errno (never 0)
//   'S'  refusals standing since an earlier run: renames that run refused
//        because their new name was taken, refused again (the name still
//        taken) without a record of their own. They are the refusals
//        first .. first + count - 1 (counting that run's 'F' records from
//        0) of the base run named; a group's 'S' and 'F' records are in the
//        order their refusals were told. A rename that was standing but
//        whose new name is free again gets its 'R' record there, in its
//        group, synced before it is made (W4)
//   'E'  the end: the run finished
//
// A directory is recorded once, by reference to its parent, so a journal
// grows with the names it holds and not with the depth of their paths.
// Each record's encoder stands beside its decoder.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/time/civil.hpp"
#include "lib/tree/identity.hpp"

namespace backup_rename {

inline constexpr std::uint64_t kJournalVersion = 3;
// Versions before this one framed their records with zlib's CRC-32.
inline constexpr std::uint64_t kFirstCrc32cVersion = 3;
// Standing records came with version 3 too.
inline constexpr std::uint64_t kFirstStandingVersion = 3;
// The oldest version read: its records are this version's, but for the
// frames' CRC and the standing records, so that the runs an upgrade finds
// can still be undone.
inline constexpr std::uint64_t kOldestReadVersion = 2;
// Far above any record the tool writes (checked below).
inline constexpr std::uint32_t kMaxRecordSize = std::uint32_t{1} << 16;
// The runs one journal's standing records may name: a night's new
// collisions have that night as their base, so a store holds about one
// base a night kept. Their listing holds one reader for each.
inline constexpr std::size_t kMaxStandingBases = 128;

// What a record's fields may hold. Each Append below checks the same
// IsValid as its Decode, and appends nothing where it fails; what a record
// must be beside the ones before it is journal_rules.hpp's.
//
// A name is one path component no longer than a system call takes (PATH_MAX
// less its NUL): any name a listing gives, on any file system (FUSE lists up
// to 1,024 bytes, CIFS up to 765). A new name is what the rule makes of one:
// the old name's head up to its last "-", the date text, and the old name's
// tail from its last ".", where head and tail may each be nearly the whole
// name. It may be too long for the file system; that rename is refused, and
// recorded as refused like any other.
inline constexpr std::size_t kMaxNameSize = PATH_MAX - 1;
inline constexpr std::size_t kMaxNewNameSize = 2 * kMaxNameSize + kDateTextSize;
// The header's texts: TZ and the zone file's path.
inline constexpr std::size_t kMaxHeaderTextSize = PATH_MAX - 1;

struct HeaderRecord {
  std::uint64_t version = kJournalVersion;  // as read; the writer writes this version's
  std::int64_t startSeconds = 0;
  std::uint32_t startNanoseconds = 0;
  std::optional<std::string> tz;  // nothing when TZ was unset
  std::string zoneFile;           // empty: UTC
  Identity root;
};

struct GroupRecord {
  std::uint64_t firstRename = 0;
};

struct DirectoryRecord {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::string name;
  Identity identity;
};

struct RenameRecord {
  std::uint64_t directory = 0;
  std::uint64_t ino = 0;
  std::string from;
  std::string to;
};

// A refusal's reason is an errno or one of this project's conditions
// (lib/system/errors.hpp), all of them below this.
inline constexpr int kRefusalErrBound = 0x10000;

struct RefusalRecord {
  std::uint64_t rename = 0;
  int err = 0;  // in (0, kRefusalErrBound)
};

// TZ as a header records it: the value itself where it fits the header's
// bound, else its first bytes, its length and its CRC-32C, "<first 64
// bytes>... (5000 bytes, CRC-32C 1a2b3c4d)". So any value makes a header,
// and two values that differ are told apart; such a value names no zone
// file, or one recorded in full beside it.
[[nodiscard]] std::string RecordedTz(std::string_view tz);

// The zone a header records, as printed and as two runs' zones are
// compared: "TZ=Asia/Shanghai (/usr/share/zoneinfo/Asia/Shanghai)",
// "TZ unset (UTC)".
[[nodiscard]] std::string ZoneText(const HeaderRecord& header);

struct StandingRecord {
  std::string base;  // the run id of the journal holding them in full
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

// Whether a name may stand in a record as an entry's name, or as the new
// name of a rename: one whole path component within its bound above.
[[nodiscard]] bool IsName(std::string_view name);
[[nodiscard]] bool IsNewName(std::string_view name);

[[nodiscard]] bool IsValid(const HeaderRecord& r);
[[nodiscard]] bool IsValid(const DirectoryRecord& r);
[[nodiscard]] bool IsValid(const RenameRecord& r);
[[nodiscard]] bool IsValid(const RefusalRecord& r);
[[nodiscard]] bool IsValid(const StandingRecord& r);

// Each Append adds one framed record to out, and is false, adding nothing,
// where the record is not valid; each Decode reads the payload of one (type
// byte included) and is false when it is not a whole, valid record of that
// type.
[[nodiscard]] bool Append(std::string& out, const HeaderRecord& r);
[[nodiscard]] bool Decode(std::string_view payload, HeaderRecord& r);
// Whether the payload is a header, of whichever version.
[[nodiscard]] bool IsAnyHeader(std::string_view payload);

void Append(std::string& out, const GroupRecord& r);
[[nodiscard]] bool Decode(std::string_view payload, GroupRecord& r);

[[nodiscard]] bool Append(std::string& out, const DirectoryRecord& r);
[[nodiscard]] bool Decode(std::string_view payload, DirectoryRecord& r);

[[nodiscard]] bool Append(std::string& out, const RenameRecord& r);
[[nodiscard]] bool Decode(std::string_view payload, RenameRecord& r);

[[nodiscard]] bool Append(std::string& out, const RefusalRecord& r);
[[nodiscard]] bool Decode(std::string_view payload, RefusalRecord& r);

[[nodiscard]] bool Append(std::string& out, const StandingRecord& r);
[[nodiscard]] bool Decode(std::string_view payload, StandingRecord& r);

void AppendEnd(std::string& out);
[[nodiscard]] bool DecodeEnd(std::string_view payload);

inline constexpr std::size_t kFrameSize = 8;  // payload length, CRC-32C

// Each record's size, framed, as its encoder writes it: names not counted.
inline constexpr std::size_t kGroupRecordBytes = kFrameSize + 9;
inline constexpr std::size_t kDirectoryRecordBytes = kFrameSize + 37;  // + its name
inline constexpr std::size_t kRenameRecordBytes = kFrameSize + 25;     // + both names
inline constexpr std::size_t kRefusalRecordBytes = kFrameSize + 13;

static_assert(kDirectoryRecordBytes + kMaxNameSize <= kMaxRecordSize &&
                  kRenameRecordBytes + kMaxNameSize + kMaxNewNameSize <= kMaxRecordSize,
              "every name a record may hold fits a record its reader takes");

// A group's bounds, the writer's and its reader's. The writer closes a
// group once it has been gathering for kGroupAge, or once its records and
// what it keeps to make its renames (names, directory paths) reach
// kGroupBytes: that bounds both its memory and its length in the journal.
// The rename that reaches it adds at most kMaxRenameAddBytes: its record,
// the records of its directory and of each of its ancestors not yet
// recorded, and the path and names the group keeps (rename_group.hpp
// checks that they fit). After the group's sync each of its renames may
// add a refusal, never longer than its rename's record, or, standing, what
// the group kept for it: a group is at most twice what its sync made
// durable. A reader holds one group at a time, and takes a longer one than
// kMaxGroupBytes for no group of this tool's.
inline constexpr std::chrono::milliseconds kGroupAge{1000};
inline constexpr std::size_t kGroupBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxRenameAddBytes = std::size_t{128} << 10;
inline constexpr std::uint64_t kMaxGroupBytes = 2 * std::uint64_t{kGroupBytes + kMaxRenameAddBytes};
static_assert(kRefusalRecordBytes <= kRenameRecordBytes + 2,
              "a group's refusals are no longer than its renames' records");

// Frames a payload made elsewhere (its type byte and fields), unchecked:
// for tests that make records no writer would.
void AppendFrame(std::string& out, std::string_view payload);

enum class Frame { kRecord, kIncomplete, kEnd };

// The little-endian u32 at the start of bytes (at least 4 of them): a
// frame's payload length, then its CRC. And whether a frame may have that
// length.
[[nodiscard]] std::uint32_t U32At(std::string_view bytes);
[[nodiscard]] constexpr bool IsFrameLength(std::uint32_t size) {
  return size != 0 && size <= kMaxRecordSize;
}

// The CRC that a journal's frames carry: CRC-32C, or zlib's CRC-32 before
// kFirstCrc32cVersion.
enum class Checksum { kCrc32c, kCrc32 };

// The checksum of the frames of a journal of this version.
[[nodiscard]] constexpr Checksum ChecksumOf(std::uint64_t version) {
  return version < kFirstCrc32cVersion ? Checksum::kCrc32 : Checksum::kCrc32c;
}

// The record framed at bytes[at]: kRecord with its payload, kIncomplete
// when more bytes must be read first, kEnd where no whole record of this
// format is (a length out of range, a CRC that does not match). At offset
// 0, the header of an earlier version, framed as that version did, is a
// record too: the reader then reads the journal as that version's (from
// kOldestReadVersion on), or refuses it by its version.
// Its CRC is checked as sum says; a header of an earlier version, framed
// with CRC-32, is taken at offset 0 whatever sum says.
[[nodiscard]] Frame NextFrame(std::string_view bytes, std::size_t at, std::string_view& payload,
                              Checksum sum = Checksum::kCrc32c);

}  // namespace backup_rename
