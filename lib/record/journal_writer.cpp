#include "lib/record/journal_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "lib/record/runs.hpp"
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
  header.tz = std::move(tz);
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
  if (!IsValid(header)) {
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
  static_cast<void>(Append(buffer_, header));  // checked above
  if (const int err = Sync(); err != 0) return err;
  // W1: the journal's name must outlast a power cut as well as its records.
  if (::fsync(dirfd) != 0) return Fail(errno);
  return 0;
}

void JournalWriter::BeginGroup() {
  Append(buffer_, GroupRecord{renames_});
  Gathered();
}

std::optional<std::uint64_t> JournalWriter::Directory(std::uint64_t parent, std::string_view name,
                                                      const Identity& identity) {
  if (!Append(buffer_, DirectoryRecord{directories_ + 1, parent, std::string(name), identity})) {
    return std::nullopt;
  }
  Gathered();
  return ++directories_;
}

std::optional<std::uint64_t> JournalWriter::Rename(std::uint64_t directory, std::uint64_t ino,
                                                   const Birth& birth, std::string_view from,
                                                   std::string_view to) {
  if (!Append(buffer_, RenameRecord{directory, ino, std::string(from), std::string(to), birth})) {
    return std::nullopt;
  }
  Gathered();
  return renames_++;
}

void JournalWriter::Refused(std::uint64_t rename, int err) {
  // Every reason a refusal is given is an errno or a condition, so the
  // record is valid; one that were not would be left out, and the undo
  // would check that file as one whose rename may have been made.
  static_cast<void>(Append(buffer_, RefusalRecord{rename, err}));
  Gathered();
}

void JournalWriter::Standing(std::string_view base, std::uint64_t first, std::uint64_t count) {
  // The caller's base is a run id it read from a journal, and its range is
  // not empty: the record is valid.
  static_cast<void>(Append(buffer_, StandingRecord{std::string(base), first, count}));
  Gathered();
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
  AppendEnd(buffer_);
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
