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

// The frame at offset, whole but unchecked: kNotAJournal where its length
// is none a frame has. One read serves a frame of usual names.
[[nodiscard]] int ReadFrameAt(int fd, std::uint64_t offset, std::string& out) {
  constexpr std::size_t kFirstRead = 1024;
  out.resize(kFirstRead);
  const ssize_t n =
      RetryOnEintr([&] { return ::pread(fd, out.data(), kFirstRead, static_cast<off_t>(offset)); });
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) < kFrameSize) return EIO;  // the file shrank since
  const std::uint32_t size = U32At(out);
  if (!IsFrameLength(size)) return kNotAJournal;
  if (kFrameSize + size <= static_cast<std::size_t>(n)) {
    out.resize(kFrameSize + size);
    return 0;
  }
  return ReadAt(fd, offset, kFrameSize + size, out);
}

// Where one group's renames are, with their refusals, in the order the run
// made them: a few bytes a rename, decoded one at a time.
struct GroupIndex {
  std::uint64_t first = 0;              // the number of its first rename
  std::vector<std::uint64_t> renameAt;  // each 'R' record's offset
  std::vector<int> refusal;             // each rename's errno, 0 for none
};

// Indexes one group's records, each as next gives it with its offset,
// whether they are held or read forward. They were checked when the
// journal was read through; they are checked again where a change since
// then could make them point outside what is held. Returns 0, kNotAJournal
// or the error next gave.
// Without refusals, index.refusal is left empty: a reader of the refusals
// themselves meets them in the group's order. The vectors keep their room
// from group to group.
template <typename NextRecord>
[[nodiscard]] int IndexGroup(NextRecord next, GroupIndex& index, bool refusals = true) {
  index.first = 0;
  index.renameAt.clear();
  index.refusal.clear();
  std::string_view payload;
  std::uint64_t offset = 0;
  int err = 0;
  while (next(payload, offset, err)) {
    if (GroupRecord r; payload[0] == 'G' && Decode(payload, r)) index.first = r.firstRename;
    if (payload[0] == 'R') {
      index.renameAt.push_back(offset);
      if (refusals) index.refusal.push_back(0);
    }
    if (RefusalRecord r; payload[0] == 'F' && Decode(payload, r)) {
      if (r.rename < index.first || r.rename - index.first >= index.renameAt.size()) {
        return kNotAJournal;
      }
      if (refusals) index.refusal[r.rename - index.first] = r.err;
    }
  }
  return err;
}

// The same, for a group's bytes held whole (offsets in them).
[[nodiscard]] int IndexHeldGroup(std::string_view bytes, Checksum sum, GroupIndex& index) {
  std::size_t at = 0;
  return IndexGroup(
      [&](std::string_view& payload, std::uint64_t& offset, int&) {
        if (NextFrame(bytes, at, payload, sum) != Frame::kRecord) return false;
        offset = at;
        at += kFrameSize + payload.size();
        return true;
      },
      index);
}

}  // namespace

std::string JournalStopText(const JournalStop& stop) {
  return "the journal cannot be read past record " + std::to_string(stop.record) + " (at byte " +
         std::to_string(stop.offset) +
         (stop.rule != 0 ? ", which breaks rule R" + std::to_string(stop.rule)
                         : ", whose frame does not check, with a whole record after it") +
         ")";
}

// Keeps what the reader needs of a record the rules took: a directory, or
// the group it closed.
bool JournalReader::Take(std::string_view payload, std::uint64_t offset, int& err) {
  const bool first = !rules_.hasHeader();
  const RuleCheck check = rules_.Take(payload, offset, offset + kFrameSize + payload.size());
  if (!check.taken()) {
    if (first) {
      err = IsAnyHeader(payload) ? kOtherJournalVersion : kNotAJournal;
    } else if (check.bounded) {
      err = kJournalBeyondBounds;
    } else {
      end_ = JournalEnd::kStopped;
      stop_ = JournalStop{rules_.records() + 1, offset, check.broken};
    }
    return false;
  }
  if (first) {
    directories_.push_back(Directory{0, rules_.header().root, 0, 0});
    return true;
  }
  switch (payload[0]) {
    case 'D': {
      const DirectoryRecord& d = rules_.directory();
      directories_.push_back(Directory{d.parent, d.identity, names_.size(),
                                       static_cast<std::uint32_t>(d.name.size())});
      names_.insert(names_.end(), d.name.begin(), d.name.end());
      break;
    }
    case 'G': Keep(rules_.closed()); break;
    case 'E': end_ = JournalEnd::kFinished; break;
    default: break;
  }
  return true;
}

void JournalReader::Keep(const std::optional<GroupSpan>& group) {
  if (group) groups_.push_back(*group);
}

bool JournalReader::RecordFollows(std::uint64_t offset) const {
  std::string bytes;
  if (ReadFrameAt(fd_, offset, bytes) != 0) return false;
  const std::uint64_t next = offset + bytes.size();
  std::string_view payload;
  return ReadFrameAt(fd_, next, bytes) == 0 &&
         NextFrame(bytes, 0, payload, ChecksumOf(header().version)) == Frame::kRecord;
}

Frame JournalReader::TakeHeld(std::string_view held, std::uint64_t heldOffset, std::size_t& at,
                              int& err) {
  std::string_view payload;
  Frame frame = Frame::kIncomplete;
  while ((frame = NextFrame(held, at, payload, ChecksumOf(header().version))) == Frame::kRecord) {
    if (!Take(payload, heldOffset + at, err)) break;
    at += kFrameSize + payload.size();
  }
  return frame;
}

int JournalReader::Read(int fd) {
  *this = JournalReader{};
  fd_ = fd;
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
    int err = 0;
    const Frame frame = TakeHeld(held, heldOffset, at, err);
    if (err != 0) return err;
    if (frame == Frame::kRecord) break;  // stopped at a record that breaks a rule
    if (frame == Frame::kEnd) {
      // No first record, but bytes that are none: not a journal, unless they
      // are zeros, as a power cut before the header's sync may leave.
      if (!hasHeader()) {
        return held.find_first_not_of('\0') != std::string::npos ? kNotAJournal : 0;
      }
      if (!finished() && RecordFollows(heldOffset + at)) {
        end_ = JournalEnd::kStopped;
        stop_ = JournalStop{rules_.records() + 1, heldOffset + at, 0};
      }
      break;
    }
  }
  Keep(rules_.CloseGroup());
  return 0;
}

std::string JournalReader::RelativePath(std::uint64_t directory) const {
  // Filled from its end, each name before the one below it.
  std::string path(rules_.pathSize(directory), '/');
  for (std::uint64_t at = directory; at != 0; at = directories_[at].parent) {
    // Each directory's path ends with its name.
    const Directory& d = directories_[at];
    const auto name = names_.begin() + static_cast<std::ptrdiff_t>(d.nameAt);
    std::copy(name, name + d.nameSize,
              path.begin() + static_cast<std::ptrdiff_t>(rules_.pathSize(at) - d.nameSize));
  }
  return path;
}

Identity JournalReader::DirectoryIdentity(std::uint64_t directory) const {
  return directories_[directory].identity;
}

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
    const GroupSpan& g = groups_[newestFirst ? groups_.size() - 1 - i : i];
    int err = ReadAt(fd_, g.start, static_cast<std::size_t>(g.end - g.start), bytes);
    if (err == 0) err = IndexHeldGroup(bytes, ChecksumOf(header().version), index);
    if (err != 0) return err;
    const std::size_t count = index.renameAt.size();
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t n = newestFirst ? count - 1 - k : k;
      std::string_view payload;
      RenameRecord r;
      if (NextFrame(bytes, index.renameAt[n], payload, ChecksumOf(header().version)) !=
              Frame::kRecord ||
          !Decode(payload, r, header().version) || r.directory >= directories_.size()) {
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
  const GroupSpan& g = journal.groups_[index];
  const Checksum sum = ChecksumOf(journal.header().version);
  Records scan(journal.fd_, g.start, g.end, sum);
  GroupIndex found;
  found.renameAt = std::move(renameAt_);  // its room kept
  const int err = IndexGroup([&](std::string_view& payload, std::uint64_t& offset,
                                 int& readErr) { return scan.Next(payload, offset, readErr); },
                             found, false);
  first_ = found.first;
  renameAt_ = std::move(found.renameAt);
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
    if ((err = ReadFrameAt(journal_->fd_, at, rename_)) != 0) return err;
    if (NextFrame(rename_, 0, rename, ChecksumOf(journal_->header().version)) != Frame::kRecord ||
        !Decode(rename, r, journal_->header().version) ||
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
