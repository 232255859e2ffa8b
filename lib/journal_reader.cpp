#include "journal_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "errors.hpp"
#include "fd.hpp"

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

}  // namespace

// The checks of the reading-through: each record must fit those before it.
class JournalReader::Scan {
 public:
  explicit Scan(JournalReader& journal) : j_(journal) {}

  // Takes the record at offset; false where the journal ends before it.
  [[nodiscard]] bool Take(std::string_view payload, std::uint64_t offset) {
    if (j_.finished_) return false;
    if (!j_.groups_.empty() && offset - j_.groups_.back().start > kMaxGroupBytes) return false;
    switch (payload[0]) {
      case 'G': {
        GroupRecord g;
        if (!Decode(payload, g) || g.firstRename != j_.renames_) return false;
        j_.groups_.push_back(Group{offset, offset});
        groupFirst_ = j_.renames_;
        lastRefused_ = 0;
        refusedInGroup_ = false;
        return true;
      }
      case 'D': {
        DirectoryRecord d;
        if (j_.groups_.empty() || !Decode(payload, d) || d.id != j_.directories_.size()) {
          return false;
        }
        j_.directories_.push_back(Directory{d.parent, std::move(d.name), d.identity});
        return true;
      }
      case 'R': {
        RenameRecord r;
        if (j_.groups_.empty() || !Decode(payload, r) || r.directory >= j_.directories_.size()) {
          return false;
        }
        ++j_.renames_;
        return true;
      }
      case 'F': {
        // A group's refusals follow its renames, in their order.
        RefusalRecord f;
        if (j_.groups_.empty() || !Decode(payload, f) || f.rename < groupFirst_ ||
            f.rename >= j_.renames_ || (refusedInGroup_ && f.rename <= lastRefused_)) {
          return false;
        }
        lastRefused_ = f.rename;
        refusedInGroup_ = true;
        ++j_.refused_;
        return true;
      }
      case 'E': j_.finished_ = DecodeEnd(payload); return j_.finished_;
      default: return false;
    }
  }

 private:
  JournalReader& j_;
  std::uint64_t groupFirst_ = 0;
  std::uint64_t lastRefused_ = 0;
  bool refusedInGroup_ = false;
};

// The first whole record: a header of this version, or no journal of this
// format. Returns 0, kNotAJournal or kOtherJournalVersion.
int JournalReader::TakeHeader(std::string_view payload) {
  if (!Decode(payload, header_)) return IsAnyHeader(payload) ? kOtherJournalVersion : kNotAJournal;
  hasHeader_ = true;
  directories_.push_back(Directory{0, {}, header_.root});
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
    while ((frame = NextFrame(held, at, payload)) == Frame::kRecord) {
      const std::uint64_t offset = heldOffset + at;
      if (!hasHeader_) {
        if (const int err = TakeHeader(payload); err != 0) return err;
      } else if (!scan.Take(payload, offset)) {
        frame = Frame::kEnd;
        break;
      }
      at += kFrameSize + payload.size();
      if (!groups_.empty()) groups_.back().end = heldOffset + at;
    }
    // No first record, but bytes that are none: not a journal, unless they
    // are zeros, as a power cut before the header's sync may leave.
    if (frame == Frame::kEnd && !hasHeader_ && held.find_first_not_of('\0') != std::string::npos) {
      return kNotAJournal;
    }
    if (frame == Frame::kEnd) more = false;
  }
  return 0;
}

std::string JournalReader::RelativePath(std::uint64_t directory) const {
  std::vector<const std::string*> names;
  for (std::uint64_t at = directory; at != 0; at = directories_[at].parent) {
    names.push_back(&directories_[at].name);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path.push_back('/');
    path.append(**it);
  }
  return path;
}

Identity JournalReader::DirectoryIdentity(std::uint64_t directory) const {
  return directories_[directory].identity;
}

// The renames of one group's records, with their refusals. The records
// were checked when the journal was read through; they are checked again
// where a change since then could make them point outside what is held.
// Returns 0 or kNotAJournal.
[[nodiscard]] int JournalReader::ParseGroup(std::string_view bytes,
                                            std::vector<JournalRename>& group) const {
  group.clear();
  std::uint64_t first = 0;
  std::string_view payload;
  for (std::size_t at = 0; NextFrame(bytes, at, payload) == Frame::kRecord;
       at += kFrameSize + payload.size()) {
    if (GroupRecord r; payload[0] == 'G' && Decode(payload, r)) first = r.firstRename;
    if (RenameRecord r; payload[0] == 'R' && Decode(payload, r)) {
      if (r.directory >= directories_.size()) return kNotAJournal;
      group.push_back(JournalRename{first + group.size(), r.directory, r.ino, std::move(r.from),
                                    std::move(r.to), 0});
    }
    if (RefusalRecord r; payload[0] == 'F' && Decode(payload, r)) {
      if (r.rename < first || r.rename - first >= group.size()) return kNotAJournal;
      group[r.rename - first].err = r.err;
    }
  }
  return 0;
}

int JournalReader::ForEachRename(bool newestFirst, const OnRename& onRename) const {
  std::vector<JournalRename> group;
  std::string bytes;
  // A directory's renames come in a row: its path is made once for them.
  std::uint64_t pathOf = 0;
  std::string relative;
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    const Group& g = groups_[newestFirst ? groups_.size() - 1 - i : i];
    int err = ReadAt(fd_, g.start, static_cast<std::size_t>(g.end - g.start), bytes);
    if (err == 0) err = ParseGroup(bytes, group);
    if (err != 0) return err;
    if (newestFirst) std::reverse(group.begin(), group.end());
    for (const JournalRename& rename : group) {
      if (rename.directory != pathOf) {
        pathOf = rename.directory;
        relative = RelativePath(pathOf);
      }
      onRename(rename, relative);
    }
  }
  return 0;
}

}  // namespace backup_rename
