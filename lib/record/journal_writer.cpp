#include "lib/record/journal_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "lib/record/runs.hpp"
#include "lib/system/errors.hpp"
#include "lib/tree/store.hpp"

namespace backup_rename {
namespace {

constexpr std::size_t kWriteSize = std::size_t{64} << 10;

}  // namespace

HeaderRecord RunHeader(int rootFd, std::optional<std::string> tz, std::string zoneFile) {
  HeaderRecord header;
  timespec now{};
  static_cast<void>(::clock_gettime(CLOCK_REALTIME, &now));  // cannot fail for this clock
  header.startSeconds = now.tv_sec;
  header.startNanoseconds = static_cast<std::uint32_t>(now.tv_nsec);
  if (tz) header.tz = RecordedTz(*tz);
  header.zoneFile = std::move(zoneFile);
  if (rootFd >= 0) static_cast<void>(IdentityOf(rootFd, header.root));  // zero: not known
  return header;
}

int JournalWriter::Create(const HeaderRecord& header) {
  JournalPlace place;
  if (const int err = OpenJournalPlace(true, place); err != 0) {
    path_ = place.path;
    return err;
  }
  const int dirfd = place.dir.get();
  const std::string_view dirPath = place.path;
  // A header its reader would refuse makes no journal at all.
  scratch_.clear();
  if (!Append(scratch_, header) || !Add()) {
    path_ = place.path;
    return ENAMETOOLONG;
  }
  for (int nth = 1;; ++nth) {
    id_ = RunIdFor(header.startSeconds, nth);
    const std::string name = JournalFileName(id_);
    path_.assign(dirPath).append("/").append(name);
    fd_ = UniqueFd(RetryOnEintr([&] {
      return ::openat(dirfd, name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
    }));
    if (fd_.valid()) break;
    if (errno != EEXIST || nth >= 1000) return errno;
  }
  if (const int err = Sync(); err != 0) return err;
  // W1: the journal's name must outlast a power cut as well as its records.
  if (::fsync(dirfd) != 0) return Fail(errno);
  return 0;
}

bool JournalWriter::Add() {
  if (scratch_.empty()) {  // its type's IsValid failed
    refusal_ = ENAMETOOLONG;
    return false;
  }
  const std::string_view payload = std::string_view(scratch_).substr(kFrameSize);
  if (!rules_.Take(payload, size_, size_ + scratch_.size()).taken()) {
    refusal_ = kJournalCannotHold;
    return false;
  }
  buffer_.append(scratch_);
  size_ += scratch_.size();
  Gathered();
  return true;
}

void JournalWriter::BeginGroup() {
  scratch_.clear();
  Append(scratch_, GroupRecord{rules_.renames()});
  // A group always fits: it names the next rename, and no end was written.
  if (!Add()) static_cast<void>(Fail(kJournalCannotHold));
}

std::optional<std::uint64_t> JournalWriter::Directory(std::uint64_t parent, std::string_view name,
                                                      const Identity& identity) {
  const std::uint64_t id = rules_.directories();
  scratch_.clear();
  static_cast<void>(Append(scratch_, DirectoryRecord{id, parent, std::string(name), identity}));
  return Add() ? std::optional(id) : std::nullopt;
}

std::optional<std::uint64_t> JournalWriter::Rename(std::uint64_t directory, std::uint64_t ino,
                                                   std::string_view from, std::string_view to) {
  const std::uint64_t number = rules_.renames();
  scratch_.clear();
  static_cast<void>(
      Append(scratch_, RenameRecord{directory, ino, std::string(from), std::string(to)}));
  return Add() ? std::optional(number) : std::nullopt;
}

bool JournalWriter::Refused(std::uint64_t rename, int err) {
  scratch_.clear();
  static_cast<void>(Append(scratch_, RefusalRecord{rename, err}));
  return Add();
}

bool JournalWriter::Standing(std::string_view base, std::uint64_t first, std::uint64_t count) {
  scratch_.clear();
  static_cast<void>(Append(scratch_, StandingRecord{std::string(base), first, count}));
  return Add();
}

void JournalWriter::Gathered() {
  // Nothing is lost by not looking: an error is kept for the next Sync.
  if (buffer_.size() >= kWriteSize) static_cast<void>(Write());
}

int JournalWriter::Write() {
  if (!fd_.valid()) return err_ != 0 ? err_ : EBADF;
  for (std::string_view rest = buffer_; !rest.empty();) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd_.get(), rest.data(), rest.size()); });
    if (n < 0) return Fail(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  unsynced_ += buffer_.size();
  buffer_.clear();
  return 0;
}

int JournalWriter::Sync() {
  if (const int err = Write(); err != 0) return err;
  // W2: every record written is on stable storage before the caller makes
  // a rename it describes.
  if (::fdatasync(fd_.get()) != 0) return Fail(errno);
  unsynced_ = 0;
  ++syncs_;
  return 0;
}

int JournalWriter::Finish() {
  if (!fd_.valid()) return err_ != 0 ? err_ : EBADF;
  scratch_.clear();
  AppendEnd(scratch_);
  if (!Add()) return Fail(kJournalCannotHold);  // only after an end
  const int err = Sync();
  fd_.Close();
  return err;
}

// W5: nothing more is written once a write or a sync has failed.
int JournalWriter::Fail(int err) {
  fd_.Close();
  buffer_.clear();
  err_ = err;
  return err;
}

}  // namespace backup_rename
