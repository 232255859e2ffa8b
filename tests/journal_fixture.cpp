/*
 * Turns journal bytes into plain values and back, and runs the undo program for tests that compare
 * the two. Reading goes through the program's own JournalReader, by way of a scratch copy under
 * kMountPoint. Writing goes through JournalBytes, whose calls append framed records to one string
 * in the order they are made, with nothing checking that order. Only its header comes from the
 * program's encoder; the other records are encoded by Payload.
 */
#include "journal_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness.hpp"
#include "lib/record/journal_reader.hpp"

namespace harness {

ReadJournal ReadJournalBytes(const std::string& bytes) {
  const std::string path = std::string(kMountPoint) + "/copy.journal";
  ::unlink(path.c_str());
  MakeFile(path, bytes);
  const backup_rename::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Check(fd.valid(), "open " + path);
  ReadJournal out;
  backup_rename::JournalReader reader;
  out.err = reader.Read(fd.get());
  // A failed read leaves every other field at its default. The scratch copy then stays behind,
  // which is why the function unlinks the path before making it.
  if (out.err != 0) return out;
  out.hasHeader = reader.hasHeader();
  out.finished = reader.finished();
  out.end = reader.end();
  out.stop = reader.stop();
  out.header = reader.header();
  // Both vectors grow in the same callback, so births[i] belongs to renames[i].
  out.err = reader.ForEachRename(
      false, [&](const backup_rename::JournalRename& r, const std::string& relative) {
        out.renames.push_back({relative, r.ino, r.from, r.to, r.err});
        out.births.push_back(r.birth);
      });
  ::unlink(path.c_str());
  return out;
}

backup_rename::Birth BirthAt(const std::string& path) {
  struct statx sx {};
  Check(::statx(AT_FDCWD, Abs(path).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0,
        "statx " + path);
  // statx can succeed without giving a birth time; only the returned mask tells, and the default
  // Birth stands for unknown.
  if ((sx.stx_mask & STATX_BTIME) == 0) return {};
  return {true, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
}

RunResult RunUndo(const std::vector<std::string>& args, bool unprivileged) {
  return RunTool({.args = args,
                  .unprivileged = unprivileged,
                  .journalDirStaysRoots = unprivileged,
                  .binary = BACKUP_RENAME_UNDO});
}

Measured RunUndoMeasured(const std::vector<std::string>& args) {
  Measured m;
  const RunResult r =
      RunTool({.args = args,
               .trapCalls = {SYS_exit_group},
               .onTrap =
                   [&m](int pid, const std::string&) {
                     std::ifstream status("/proc/" + std::to_string(pid) + "/status");
                     for (std::string line; std::getline(status, line);) {
                       // Dropping the six characters of the label leaves blanks, the number and a
                       // unit: stol skips the blanks and stops at the unit.
                       if (line.starts_with("VmHWM:")) m.peakKiB = std::stol(line.substr(6));
                     }
                     return 0;
                   },
               .binary = BACKUP_RENAME_UNDO});
  m.exitCode = r.exitCode;
  m.out = r.out;
  EXPECT_NE(m.peakKiB, 0) << "its exit was not seen";
  return m;
}

std::string Arrow(const std::string& from, const std::string& to) {
  return Abs(from) + " -> " + Abs(to);
}

ReadJournal ReadJournalFile(const std::string& path) { return ReadJournalBytes(ReadFile(path)); }

std::string OnlyJournal() {
  std::vector<std::string> names;
  for (const auto& [name, node] : Snapshot(kJournalDir)) {
    if (name.ends_with(".journal")) names.push_back(name);
  }
  if (names.size() != 1) throw std::runtime_error("not one journal");
  return std::string(kJournalDir) + "/" + names[0];
}

std::size_t CountRecords(const std::string& bytes, char type) {
  std::size_t count = 0;
  std::string_view payload;
  for (std::size_t at = 0;
       backup_rename::NextFrame(bytes, at, payload) == backup_rename::Frame::kRecord;
       at += backup_rename::kFrameSize + payload.size()) {
    count += payload[0] == type ? 1 : 0;
  }
  return count;
}

std::string HeldCall(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The kernel gives the call's number in decimal, then its arguments in hex, so a first argument
  // of 0x1f names descriptor 31.
  std::istringstream fields(ReadFile(proc + "/syscall"));
  long number = -1;
  std::string fd;
  fields >> number >> fd;
  const auto named = [&](const char* call) {
    // If the link cannot be read, the target is empty and the result is the call's name and a
    // space.
    std::error_code ignored;
    const auto target = std::filesystem::read_symlink(
        proc + "/fd/" + std::to_string(std::stoul(fd, nullptr, 16)), ignored);
    return std::string(call) + " " + target.string();
  };
  switch (number) {
    case SYS_fdatasync: return named("fdatasync");
    case SYS_fsync: return named("fsync");
    case SYS_open:
    case SYS_openat:
    case SYS_openat2: return "open";
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2: return "rename";
    default: return "other";
  }
}

std::string OfVersion(std::string journal, std::uint64_t version,
                      std::uint32_t (*crc)(std::string_view)) {
  // The version follows the frame and the type byte.
  for (std::size_t i = 0; i < 8; ++i) journal[9 + i] = static_cast<char>(version >> (8 * i));
  // Every frame made again, as a build of that version framed them: its
  // CRC, and a rename's without the birth that came later (its last 16
  // bytes).
  constexpr std::size_t kBirthBytes = 16;
  std::string out;
  // The stored CRC is stepped over, not checked: the header's went stale when its version was
  // overwritten above. The journal must consist of whole frames.
  for (std::size_t at = 0; at + backup_rename::kFrameSize <= journal.size();) {
    std::uint32_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and spoil the
      // higher bits.
      size |= std::uint32_t{static_cast<unsigned char>(journal[at + i])} << (8 * i);
    }
    std::string payload = journal.substr(at + backup_rename::kFrameSize, size);
    // Moves on by the size read from the input, before the payload may be shortened below.
    at += backup_rename::kFrameSize + size;
    // The renames given must carry a birth, or the cut would eat into their names.
    if (version < backup_rename::kFirstBirthVersion && payload.starts_with('R')) {
      payload.resize(payload.size() - kBirthBytes);
    }
    const std::uint32_t frame[] = {static_cast<std::uint32_t>(payload.size()), crc(payload)};
    for (const std::uint32_t value : frame) {
      for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    }
    out += payload;
  }
  return out;
}

backup_rename::HeaderRecord HeaderOfTheRoot(std::int64_t start) {
  struct stat root {};
  Check(::stat(kRoot, &root) == 0, "stat");
  backup_rename::HeaderRecord header;
  header.startSeconds = start;
  header.root = {root.st_dev, root.st_ino};
  return header;
}

void WriteJournalApart(const std::string& path, const backup_rename::HeaderRecord& header,
                       const std::function<void(JournalBytes&)>& make) {
  const pid_t pid = ::fork();
  Check(pid >= 0, "fork");
  // The child works on its own copy of memory: whatever make changes in captured variables is lost
  // to the test.
  if (pid == 0) {
    JournalBytes journal(header);
    make(journal);
    std::ofstream file(path, std::ios::binary);
    file << journal.bytes();
    // Closing flushes the buffered bytes, so a write that fails only then still shows in the exit
    // status.
    file.close();
    ::_exit(file ? 0 : 1);
  }
  int status = 0;
  Check(backup_rename::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) == pid, "waitpid");
  Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "write " + path);
}

JournalBytes::JournalBytes(const backup_rename::HeaderRecord& header) {
  if (!backup_rename::Append(bytes_, header)) throw std::runtime_error("not a valid header");
}

namespace {

// The records' fields, encoded here as the format says rather than by the
// programs' own encoders: a change to the format that the programs made
// alike on both sides would still fail the tests, and the records may be
// ones that no writer makes.
class Payload {
 public:
  explicit Payload(char type) { bytes_.push_back(type); }
  Payload& U64(std::uint64_t value) { return Number(value, 8); }
  Payload& U32(std::uint32_t value) { return Number(value, 4); }
  // The length goes first, so a name may hold any byte, a newline included: "db" becomes 02 00 00
  // 00 and the two letters.
  Payload& Text(const std::string& text) {
    U32(static_cast<std::uint32_t>(text.size()));
    bytes_.append(text);
    return *this;
  }
  void AppendTo(std::string& out) const { backup_rename::AppendFrame(out, bytes_); }

 private:
  // Lowest byte first: 300 as four bytes is 2c 01 00 00.
  Payload& Number(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i) & 0xff));
    return *this;
  }
  std::string bytes_;
};

}  // namespace

JournalBytes& JournalBytes::Group(std::uint64_t firstRename) {
  Payload('G').U64(firstRename).AppendTo(bytes_);
  return *this;
}

// Parents chain up to id 0, the root: c with parent 2, b with parent 1 and a with parent 0 give
// a/b/c.
JournalBytes& JournalBytes::Directory(std::uint64_t id, std::uint64_t parent,
                                      const std::string& name,
                                      const backup_rename::Identity& identity) {
  Payload('D').U64(id).U64(parent).Text(name).U64(identity.dev).U64(identity.ino).AppendTo(bytes_);
  return *this;
}

JournalBytes& JournalBytes::Rename(std::uint64_t directory, std::uint64_t ino,
                                   const std::string& from, const std::string& to,
                                   const std::optional<backup_rename::Birth>& birth) {
  Payload record('R');
  record.U64(directory).U64(ino).Text(from).Text(to);
  if (birth) {
    // Four, eight and four bytes make the 16 that OfVersion cuts off. Seconds before 1970 keep
    // their bits through the cast.
    record.U32(birth->known ? 1 : 0)
        .U64(static_cast<std::uint64_t>(birth->seconds))
        .U32(birth->nanoseconds);
  }
  record.AppendTo(bytes_);
  return *this;
}

// Renames are numbered from 0 in the order recorded, so 1 refuses the second.
JournalBytes& JournalBytes::Refused(std::uint64_t rename, int err) {
  Payload('F').U64(rename).U32(static_cast<std::uint32_t>(err)).AppendTo(bytes_);
  return *this;
}

// Points into the refusals of run base, counted from 0: first 1 and count 2 mean its second and
// third.
JournalBytes& JournalBytes::Standing(const std::string& base, std::uint64_t first,
                                     std::uint64_t count) {
  Payload('S').Text(base).U64(first).U64(count).AppendTo(bytes_);
  return *this;
}

JournalBytes& JournalBytes::End() {
  Payload('E').AppendTo(bytes_);
  return *this;
}

}  // namespace harness
