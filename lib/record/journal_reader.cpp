#include "lib/record/journal_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <vector>

#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"
#include "lib/tree/store.hpp"

namespace backup_rename {
namespace {

constexpr std::size_t kReadSize = std::size_t{64} << 10;

[[nodiscard]] int ReadAt(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = RetryOnEintr([&] {
      return ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    });
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the file shrank since it was read through
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The longest path below the root that the tool can open (store.cpp): a
// directory deeper than this is none it renamed in.
constexpr std::size_t kMaxRelativePath = PATH_MAX - kBackupRoot.size() - 2;

// Where one group's renames are in its bytes, with their refusals, in the
// order the run made them: a few bytes a rename, decoded one at a time.
struct GroupIndex {
  std::uint64_t first = 0;            // the number of its first rename
  std::vector<std::size_t> renameAt;  // each 'R' record's offset
  std::vector<int> refusal;           // each rename's errno, 0 for none
};

}  // namespace

// The checks of the reading-through: each record must fit those before it.
class JournalReader::Scan {
 public:
  explicit Scan(JournalReader& journal) : j_(journal) {}

  // Takes the record at offset, ending at end: true when it is taken, false
  // where the journal ends before it; sets bounded when it was refused for
  // the reader's bounds instead.
  [[nodiscard]] bool Take(std::string_view payload, std::uint64_t offset, std::uint64_t end,
                          bool& bounded) {
    if (j_.finished_) return false;
    if (inGroup_ && offset - group_.start > kMaxGroupBytes) return false;
    switch (payload[0]) {
      case 'G': {
        GroupRecord g;
        if (!Decode(payload, g) || g.firstRename != j_.renames_) return false;
        if (!Close()) return Bounded(bounded);
        inGroup_ = true;
        group_ = Group{offset, end};
        groupFirst_ = j_.renames_;
        lastRefused_ = 0;
        refusedInGroup_ = false;
        return true;
      }
      case 'D': {
        DirectoryRecord d;
        if (!inGroup_ || !Decode(payload, d) || d.id != j_.directories_.size()) return false;
        if (!j_.KeepDirectory(d)) return Bounded(bounded);
        break;
      }
      case 'R': {
        RenameRecord r;
        if (!inGroup_ || !Decode(payload, r, j_.header_.version) ||
            r.directory >= j_.directories_.size()) {
          return false;
        }
        ++j_.renames_;
        break;
      }
      case 'F': {
        // A group's refusals follow its renames, in their order.
        RefusalRecord f;
        if (!inGroup_ || !Decode(payload, f) || f.rename < groupFirst_ || f.rename >= j_.renames_ ||
            (refusedInGroup_ && f.rename <= lastRefused_)) {
          return false;
        }
        lastRefused_ = f.rename;
        refusedInGroup_ = true;
        ++j_.refused_;
        break;
      }
      case 'S':
        if (!TakeStanding(payload)) return false;
        break;
      case 'E': j_.finished_ = DecodeEnd(payload); return j_.finished_;
      default: return false;
    }
    group_.end = end;
    return true;
  }

  // Keeps the group read last, when it holds renames or standing
  // refusals. False when the bound does not allow it.
  [[nodiscard]] bool Close() {
    const bool holds = inGroup_ && (j_.renames_ != groupFirst_ || standingInGroup_);
    inGroup_ = false;
    standingInGroup_ = false;
    return !holds || j_.KeepGroup(group_);
  }

 private:
  // Each base's ranges come in its order, without overlapping: both runs
  // walked the tree in the same order.
  [[nodiscard]] bool TakeStanding(std::string_view payload) {
    StandingRecord s;
    if (!inGroup_ || j_.header_.version < kFirstStandingVersion || !Decode(payload, s)) {
      return false;
    }
    const auto at = standingNext_.find(s.base);
    if (at == standingNext_.end() && standingNext_.size() >= kMaxStandingBases) return false;
    if (at != standingNext_.end() && s.first < at->second) return false;
    standingNext_[s.base] = s.first + s.count;
    standingInGroup_ = true;
    // Only a forged journal could pass the counter's range; it is held at
    // its top.
    j_.standing_ = s.count > UINT64_MAX - j_.standing_ ? UINT64_MAX : j_.standing_ + s.count;
    return true;
  }

  static bool Bounded(bool& bounded) {
    bounded = true;
    return false;
  }

  JournalReader& j_;
  bool inGroup_ = false;
  Group group_{};
  std::uint64_t groupFirst_ = 0;
  std::uint64_t lastRefused_ = 0;
  bool refusedInGroup_ = false;
  bool standingInGroup_ = false;
  std::map<std::string, std::uint64_t, std::less<>> standingNext_;  // by base
};

bool JournalReader::KeepDirectory(const DirectoryRecord& d) {
  const Directory& parent = directories_[d.parent];
  const std::size_t pathSize = parent.pathSize + (parent.pathSize == 0 ? 0 : 1) + d.name.size();
  const std::size_t cost = sizeof(Directory) + d.name.size();
  if (pathSize > kMaxRelativePath || kept_ + cost > kMaxKeptBytes) return false;
  directories_.push_back(Directory{d.parent, d.identity, names_.size(),
                                   static_cast<std::uint32_t>(d.name.size()),
                                   static_cast<std::uint32_t>(pathSize)});
  names_.insert(names_.end(), d.name.begin(), d.name.end());
  kept_ += cost;
  return true;
}

bool JournalReader::KeepGroup(const Group& g) {
  if (kept_ + sizeof(Group) > kMaxKeptBytes) return false;
  groups_.push_back(g);
  kept_ += sizeof(Group);
  return true;
}

// The first whole record: a header of this version, or no journal of this
// format. Returns 0, kNotAJournal or kOtherJournalVersion.
int JournalReader::TakeHeader(std::string_view payload) {
  if (!Decode(payload, header_)) return IsAnyHeader(payload) ? kOtherJournalVersion : kNotAJournal;
  hasHeader_ = true;
  directories_.push_back(Directory{0, header_.root, 0, 0, 0});
  kept_ = sizeof(Directory);
  return 0;
}

int JournalReader::Read(int fd) {
  *this = JournalReader{};
  fd_ = fd;
  Scan scan(*this);
  std::string held;  // read and not yet taken: at most one record and a read
  std::size_t at = 0;
  std::uint64_t heldOffset = 0;  // the file offset of held[0]
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  for (bool more = true; more;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer.get(), kReadSize); });
    if (n < 0) return errno;
    more = n > 0;
    held.erase(0, at);
    heldOffset += at;
    at = 0;
    held.append(buffer.get(), static_cast<std::size_t>(n));
    std::string_view payload;
    Frame frame = Frame::kIncomplete;
    while ((frame = NextFrame(held, at, payload, ChecksumOf(header_.version))) == Frame::kRecord) {
      const std::uint64_t offset = heldOffset + at;
      const std::uint64_t end = offset + kFrameSize + payload.size();
      bool bounded = false;
      if (!hasHeader_) {
        if (const int err = TakeHeader(payload); err != 0) return err;
      } else if (!scan.Take(payload, offset, end, bounded)) {
        if (bounded) return kJournalBeyondBounds;
        frame = Frame::kEnd;
        break;
      }
      at += kFrameSize + payload.size();
    }
    // No first record, but bytes that are none: not a journal, unless they
    // are zeros, as a power cut before the header's sync may leave.
    if (frame == Frame::kEnd && !hasHeader_ && held.find_first_not_of('\0') != std::string::npos) {
      return kNotAJournal;
    }
    if (frame == Frame::kEnd) more = false;
  }
  return scan.Close() ? 0 : kJournalBeyondBounds;
}

std::string JournalReader::RelativePath(std::uint64_t directory) const {
  // Filled from its end, each name before the one below it.
  std::string path(directories_[directory].pathSize, '/');
  for (std::uint64_t at = directory; at != 0; at = directories_[at].parent) {
    // Each directory's path ends with its name.
    const Directory& d = directories_[at];
    const auto name = names_.begin() + static_cast<std::ptrdiff_t>(d.nameAt);
    std::copy(name, name + d.nameSize,
              path.begin() + static_cast<std::ptrdiff_t>(d.pathSize - d.nameSize));
  }
  return path;
}

Identity JournalReader::DirectoryIdentity(std::uint64_t directory) const {
  return directories_[directory].identity;
}

namespace {

// Indexes one group's records. They were checked when the journal was read
// through; they are checked again where a change since then could make
// them point outside what is held. Returns 0 or kNotAJournal.
[[nodiscard]] int IndexGroup(std::string_view bytes, Checksum sum, GroupIndex& index) {
  index.renameAt.clear();
  index.refusal.clear();
  std::string_view payload;
  for (std::size_t at = 0; NextFrame(bytes, at, payload, sum) == Frame::kRecord;
       at += kFrameSize + payload.size()) {
    if (GroupRecord r; payload[0] == 'G' && Decode(payload, r)) index.first = r.firstRename;
    if (payload[0] == 'R') {
      index.renameAt.push_back(at);
      index.refusal.push_back(0);
    }
    if (RefusalRecord r; payload[0] == 'F' && Decode(payload, r)) {
      if (r.rename < index.first || r.rename - index.first >= index.refusal.size()) {
        return kNotAJournal;
      }
      index.refusal[r.rename - index.first] = r.err;
    }
  }
  return 0;
}

}  // namespace

int JournalReader::ForEachRename(bool newestFirst, const OnRename& onRename) const {
  return ForEachRenameWhile(newestFirst, [&](const JournalRename& r, const std::string& relative) {
    onRename(r, relative);
    return true;
  });
}

int JournalReader::ForEachRenameWhile(bool newestFirst, const WhileRename& onRename) const {
  GroupIndex index;
  std::string bytes;
  JournalRename rename;
  // A directory's renames come in a row: its path is made once for them.
  std::uint64_t pathOf = 0;
  std::string relative;
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    const Group& g = groups_[newestFirst ? groups_.size() - 1 - i : i];
    int err = ReadAt(fd_, g.start, static_cast<std::size_t>(g.end - g.start), bytes);
    if (err == 0) err = IndexGroup(bytes, ChecksumOf(header_.version), index);
    if (err != 0) return err;
    const std::size_t count = index.renameAt.size();
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t n = newestFirst ? count - 1 - k : k;
      std::string_view payload;
      RenameRecord r;
      if (NextFrame(bytes, index.renameAt[n], payload, ChecksumOf(header_.version)) !=
              Frame::kRecord ||
          !Decode(payload, r, header_.version) || r.directory >= directories_.size()) {
        return kNotAJournal;
      }
      rename = JournalRename{index.first + n, r.directory,      r.ino,  std::move(r.from),
                             std::move(r.to), index.refusal[n], r.birth};
      if (rename.directory != pathOf) {
        pathOf = rename.directory;
        relative = RelativePath(pathOf);
      }
      if (!onRename(rename, relative)) return 0;
    }
  }
  return 0;
}

bool JournalReader::Records::Next(std::string_view& payload, std::uint64_t& offset, int& err) {
  err = 0;
  for (;;) {
    const Frame frame = NextFrame(held_, at_, payload, sum_);
    if (frame == Frame::kRecord) {
      offset = base_ + at_;
      at_ += kFrameSize + payload.size();
      return offset + kFrameSize + payload.size() <= end_;
    }
    const std::uint64_t heldEnd = base_ + held_.size();
    if (frame == Frame::kEnd || heldEnd >= end_) return false;
    held_.erase(0, at_);
    base_ += at_;
    at_ = 0;
    std::string block;
    if ((err = ReadAt(fd_, heldEnd,
                      static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, end_ - heldEnd)),
                      block)) != 0) {
      return false;
    }
    held_.append(block);
  }
}

int JournalReader::GroupRefusals::Open(const JournalReader& journal, std::size_t index) {
  journal_ = &journal;
  havePath_ = false;
  renameAt_.clear();
  const Group& g = journal.groups_[index];
  const Checksum sum = ChecksumOf(journal.header_.version);
  Records scan(journal.fd_, g.start, g.end, sum);
  std::string_view payload;
  std::uint64_t offset = 0;
  int err = 0;
  while (scan.Next(payload, offset, err)) {
    if (GroupRecord r; payload[0] == 'G' && Decode(payload, r)) first_ = r.firstRename;
    if (payload[0] == 'R') renameAt_.push_back(offset);
  }
  records_ = Records(journal.fd_, g.start, g.end, sum);
  return err;
}

int JournalReader::GroupRefusals::Next(JournalRefusal& out, bool& end) {
  end = false;
  std::string_view payload;
  std::uint64_t offset = 0;
  int err = 0;
  while (records_.Next(payload, offset, err)) {
    if (StandingRecord r; payload[0] == 'S' && Decode(payload, r)) {
      out.standing = true;
      out.range = std::move(r);
      return 0;
    }
    RefusalRecord f;
    if (payload[0] != 'F' || !Decode(payload, f)) continue;
    // Checked when the journal was read through; checked again here, where
    // a change since then could make it point outside the group.
    if (f.rename < first_ || f.rename - first_ >= renameAt_.size()) return kNotAJournal;
    const std::uint64_t at = renameAt_[static_cast<std::size_t>(f.rename - first_)];
    std::string_view rename;
    RenameRecord r;
    if ((err = ReadAt(journal_->fd_, at, kFrameSize, rename_)) != 0) return err;
    std::uint32_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      size |= std::uint32_t{static_cast<unsigned char>(rename_[i])} << (8 * i);
    }
    if (size > kMaxRecordSize) return kNotAJournal;
    if ((err = ReadAt(journal_->fd_, at, kFrameSize + size, rename_)) != 0) return err;
    if (NextFrame(rename_, 0, rename, ChecksumOf(journal_->header_.version)) != Frame::kRecord ||
        !Decode(rename, r, journal_->header_.version) ||
        r.directory >= journal_->directories_.size()) {
      return kNotAJournal;
    }
    // A directory's refusals come in a row: its path is made once for them.
    if (!havePath_ || r.directory != pathOf_) {
      pathOf_ = r.directory;
      havePath_ = true;
      relative_ = journal_->RelativePath(pathOf_);
    }
    out.standing = false;
    out.rename = JournalRename{f.rename,        r.directory, r.ino,  std::move(r.from),
                               std::move(r.to), f.err,       r.birth};
    out.relative = relative_;
    return 0;
  }
  end = err == 0;
  return err;
}

}  // namespace backup_rename
