#include "journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>

namespace backup_rename {
namespace {

constexpr std::size_t kFrameSize = 8;  // payload length, CRC-32
constexpr std::size_t kReadSize = std::size_t{64} << 10;
// Far above any record the tool writes (a path and two names).
constexpr std::uint32_t kMaxRecordSize = std::uint32_t{1} << 20;
constexpr std::int64_t kSyncIntervalNs = 1'000'000'000;

// Little-endian, in one append: the writer's hot path.
template <typename Unsigned>
void PutLittleEndian(std::string& out, Unsigned value) {
  char bytes[sizeof(Unsigned)];
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    bytes[i] = static_cast<char>(value >> (8 * i) & 0xff);
  }
  out.append(bytes, sizeof bytes);
}

void PutU32(std::string& out, std::uint32_t value) { PutLittleEndian(out, value); }
void PutU64(std::string& out, std::uint64_t value) { PutLittleEndian(out, value); }

void PutText(std::string& out, std::string_view text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

[[nodiscard]] std::uint32_t Crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Reads the fields of one payload; every read fails once one has.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : rest_(bytes) {}

  [[nodiscard]] std::uint64_t U64() { return Number(8); }
  [[nodiscard]] std::uint32_t U32() { return static_cast<std::uint32_t>(Number(4)); }
  [[nodiscard]] std::string Text() {
    const std::uint32_t size = U32();
    if (!ok_ || rest_.size() < size) return Bad();
    std::string text(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return text;
  }
  // True when every field was there and nothing is left over.
  [[nodiscard]] bool Done() const { return ok_ && rest_.empty(); }

 private:
  std::uint64_t Number(std::size_t size) {
    if (!ok_ || rest_.size() < size) return Bad(), 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      value |= std::uint64_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
    }
    rest_.remove_prefix(size);
    return value;
  }
  std::string Bad() {
    ok_ = false;
    return {};
  }

  std::string_view rest_;
  bool ok_ = true;
};

// A name as the journal may hold it: one whole component.
[[nodiscard]] bool IsName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

[[nodiscard]] bool IsRelativePath(std::string_view path) {
  if (path.empty()) return true;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    if (!IsName(path.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Adds one record to the batch being read. A 'D' record completes the
// batch before it, which is then handed on. False when the record does not
// fit: the journal is read up to it.
[[nodiscard]] bool ApplyRecord(char type, FieldReader& f, JournalBatch& batch, bool& started,
                               bool& finished, const std::function<void(JournalBatch&)>& onBatch) {
  switch (type) {
    case 'D': {
      JournalDirectory dir{f.Text(), {}};
      dir.identity.dev = static_cast<dev_t>(f.U64());
      dir.identity.ino = static_cast<ino_t>(f.U64());
      if (!f.Done() || !IsRelativePath(dir.relative)) return false;
      if (started) {
        onBatch(batch);
        batch.first += batch.renames.size();
      }
      batch.directory = std::move(dir);
      batch.renames.clear();
      started = true;
      return true;
    }
    case 'R': {
      JournalRename rename;
      rename.ino = f.U64();
      rename.from = f.Text();
      rename.to = f.Text();
      if (!f.Done() || !started || !IsName(rename.from) || !IsName(rename.to)) return false;
      batch.renames.push_back(std::move(rename));
      return true;
    }
    case 'F': {
      // The walk tells a refusal right after its batch's renames.
      const std::uint64_t number = f.U64();
      const auto err = static_cast<int>(f.U32());
      if (!f.Done() || number < batch.first || number - batch.first >= batch.renames.size() ||
          err == 0) {
        return false;
      }
      batch.renames[number - batch.first].err = err;
      return true;
    }
    case 'E': finished = f.Done(); return finished;
    default: return false;
  }
}

[[nodiscard]] bool ParseHeader(std::string_view payload, JournalHeader& header) {
  if (payload.empty() || payload[0] != 'H') return false;
  FieldReader f(payload.substr(1));
  if (f.U64() != kJournalVersion) return false;
  header.startSeconds = static_cast<std::int64_t>(f.U64());
  header.startNanoseconds = f.U32();
  const bool tzSet = f.U32() != 0;
  std::string tz = f.Text();
  if (tzSet) header.tz = std::move(tz);
  header.zoneFile = f.Text();
  header.root.dev = static_cast<dev_t>(f.U64());
  header.root.ino = static_cast<ino_t>(f.U64());
  return f.Done();
}

// The id of a journal started at this time: its UTC time, as 20231114T221320Z.
[[nodiscard]] std::string IdFor(std::int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  char text[32] = "unknown";
  if (::gmtime_r(&t, &tm) != nullptr)
    static_cast<void>(std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm));
  return text;
}

// Ids sort by time, then by the counter of runs that started in one second.
[[nodiscard]] bool OlderId(std::string_view a, std::string_view b) {
  const auto split = [](std::string_view id) {
    const std::size_t dash = id.find('-');
    const std::string_view base = id.substr(0, dash);
    const std::size_t counter =
        dash == std::string_view::npos
            ? 1
            : std::strtoul(std::string(id.substr(dash + 1)).c_str(), nullptr, 10);
    return std::pair{base, counter};
  };
  return split(a) < split(b);
}

[[nodiscard]] std::int64_t NowNs(clockid_t clock) {
  timespec now{};
  static_cast<void>(::clock_gettime(clock, &now));
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

namespace {

enum class Frame { kRecord, kIncomplete, kEnd };

// The record framed at held[at]: kRecord with its payload, kIncomplete when
// more bytes must be read first, kEnd where no whole record of this format
// is (a length out of range, a CRC that does not match).
[[nodiscard]] Frame NextFrame(std::string_view held, std::size_t at, std::string_view& payload) {
  if (held.size() - at < kFrameSize) return Frame::kIncomplete;
  FieldReader frame(held.substr(at, kFrameSize));
  const std::uint32_t size = frame.U32();
  const std::uint32_t crc = frame.U32();
  if (size == 0 || size > kMaxRecordSize) return Frame::kEnd;
  if (size > held.size() - at - kFrameSize) return Frame::kIncomplete;
  payload = held.substr(at + kFrameSize, size);
  return Crc(payload) == crc ? Frame::kRecord : Frame::kEnd;
}

}  // namespace

int ReadJournalBatches(int fd, JournalHeader& header, bool& hasHeader, bool& finished,
                       const std::function<void(JournalBatch&)>& onBatch) {
  header = JournalHeader{};
  hasHeader = false;
  finished = false;
  JournalBatch batch;
  bool started = false;
  // Takes one record; false where the journal ends before it.
  const auto take = [&](std::string_view payload) {
    if (!hasHeader) {
      hasHeader = ParseHeader(payload, header);
      return hasHeader;
    }
    FieldReader fields(payload.substr(1));
    return !finished && ApplyRecord(payload[0], fields, batch, started, finished, onBatch);
  };
  std::string held;  // read and not yet taken: at most one record and a read
  std::size_t at = 0;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  for (bool more = true; more;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer.get(), kReadSize); });
    if (n < 0) return errno;
    more = n > 0;
    held.erase(0, at);
    at = 0;
    held.append(buffer.get(), static_cast<std::size_t>(n));
    std::string_view payload;
    Frame frame = Frame::kIncomplete;
    while ((frame = NextFrame(held, at, payload)) == Frame::kRecord) {
      const bool first = !hasHeader;
      if (!take(payload)) {
        // A whole first record that is no header: not a journal of this
        // format.
        if (first) return EBADMSG;
        frame = Frame::kEnd;
        break;
      }
      at += kFrameSize + payload.size();
    }
    if (frame == Frame::kEnd) more = false;
  }
  if (started) onBatch(batch);
  return 0;  // a header cut short: a run stopped before it wrote anything
}

int ReadJournal(int fd, Journal& out, bool& hasHeader) {
  out = Journal{};
  return ReadJournalBatches(fd, out.header, hasHeader, out.finished, [&out](JournalBatch& batch) {
    out.directories.push_back(std::move(batch.directory));
    for (JournalRename& rename : batch.renames) {
      rename.directory = out.directories.size() - 1;
      out.renames.push_back(std::move(rename));
    }
  });
}

int JournalWriter::Create(const JournalHeader& header, std::string& path) {
  path.assign(kJournalDir);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  const UniqueFd dir(RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!dir.valid()) return errno;
  const std::string id = IdFor(header.startSeconds);
  for (int counter = 1;; ++counter) {
    std::string name = counter == 1 ? id : id + "-" + std::to_string(counter);
    name.append(kJournalSuffix);
    path.assign(kJournalDir).append("/").append(name);
    fd_ = UniqueFd(RetryOnEintr([&] {
      return ::openat(dir.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
    }));
    if (fd_.valid()) break;
    if (errno != EEXIST || counter >= 1000) return errno;
  }
  path_ = path;
  const std::size_t at = BeginRecord('H');
  PutU64(buffer_, kJournalVersion);
  PutU64(buffer_, static_cast<std::uint64_t>(header.startSeconds));
  PutU32(buffer_, header.startNanoseconds);
  PutU32(buffer_, header.tz ? 1 : 0);
  PutText(buffer_, header.tz.value_or(""));
  PutText(buffer_, header.zoneFile);
  PutU64(buffer_, header.root.dev);
  PutU64(buffer_, header.root.ino);
  EndRecord(at);
  if (const int err = Flush(); err != 0) return err;
  // The journal's name must outlast a power cut as well as its records.
  if (::fdatasync(fd_.get()) != 0 || ::fsync(dir.get()) != 0) return Fail(errno);
  lastSyncNs_ = NowNs(CLOCK_MONOTONIC);
  return 0;
}

std::size_t JournalWriter::BeginRecord(char type) {
  const std::size_t at = buffer_.size();
  buffer_.append(kFrameSize, '\0');  // length and CRC, set by EndRecord
  buffer_.push_back(type);
  return at;
}

void JournalWriter::EndRecord(std::size_t at) {
  if (!active()) {
    buffer_.clear();
    return;
  }
  const std::string_view payload = std::string_view(buffer_).substr(at + kFrameSize);
  const auto size = static_cast<std::uint32_t>(payload.size());
  const std::uint32_t crc = Crc(payload);
  for (std::size_t i = 0; i < 4; ++i) {
    buffer_[at + i] = static_cast<char>(size >> (8 * i) & 0xff);
    buffer_[at + 4 + i] = static_cast<char>(crc >> (8 * i) & 0xff);
  }
}

void JournalWriter::Directory(std::string_view relative, const Identity& identity) {
  const std::size_t at = BeginRecord('D');
  PutText(buffer_, relative);
  PutU64(buffer_, identity.dev);
  PutU64(buffer_, identity.ino);
  EndRecord(at);
}

std::uint64_t JournalWriter::Rename(std::uint64_t ino, std::string_view from, std::string_view to) {
  const std::size_t at = BeginRecord('R');
  PutU64(buffer_, ino);
  PutText(buffer_, from);
  PutText(buffer_, to);
  EndRecord(at);
  return renames_++;
}

void JournalWriter::Refused(std::uint64_t rename, int err) {
  const std::size_t at = BeginRecord('F');
  PutU64(buffer_, rename);
  PutU32(buffer_, static_cast<std::uint32_t>(err));
  EndRecord(at);
}

int JournalWriter::Flush() {
  if (!active()) return 0;
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd_.get(), rest.data(), rest.size()); });
    if (n < 0) return Fail(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buffer_.clear();
  if (const std::int64_t now = NowNs(CLOCK_MONOTONIC); now - lastSyncNs_ >= kSyncIntervalNs) {
    if (::fdatasync(fd_.get()) != 0) return Fail(errno);
    lastSyncNs_ = now;
  }
  return 0;
}

int JournalWriter::Finish() {
  if (!active()) return 0;
  EndRecord(BeginRecord('E'));
  if (const int err = Flush(); err != 0) return err;
  if (::fdatasync(fd_.get()) != 0) return Fail(errno);
  fd_.Close();
  return 0;
}

int JournalWriter::Fail(int err) {
  fd_.Close();
  buffer_.clear();
  return err;
}

int ListJournals(int dirfd, std::vector<std::string>& ids) {
  const int copy = RetryOnEintr([&] { return ::fcntl(dirfd, F_DUPFD_CLOEXEC, 3); });
  if (copy < 0) return errno;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), &::closedir);
  if (!dir) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  ::rewinddir(dir.get());  // the copy shares its offset with dirfd
  ids.clear();
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name.size() > kJournalSuffix.size() && name.ends_with(kJournalSuffix)) {
      ids.emplace_back(name.substr(0, name.size() - kJournalSuffix.size()));
    }
  }
  if (errno != 0) return errno;
  std::sort(ids.begin(), ids.end(),
            [](const std::string& a, const std::string& b) { return OlderId(b, a); });
  return 0;
}

}  // namespace backup_rename
