#include "lib/time/zone.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"

namespace backup_rename {
namespace {

// Far above any real zone file (a few KiB); a larger file is no zone.
constexpr std::size_t kMaxZoneFileSize = std::size_t{1} << 20;

[[nodiscard]] bool IsResourceError(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM;
}

// What became of a candidate: read whole, nothing there (absent), or there
// and rejected, and why.
struct Candidate {
  enum class State { kRead, kAbsent, kRejected };
  State state = State::kAbsent;
  std::string file;  // where read
  std::string why;   // where rejected
};

// The whole of the regular file at path, read once from one descriptor.
// Returns 0, or the error number when an existing file could not be read
// for want of resources; any other failure rejects it, but a missing path.
[[nodiscard]] int ReadCandidate(const std::string& path, Candidate& c) {
  c = Candidate{};
  const auto failed = [&c](int errnum) {
    if (IsResourceError(errnum)) return errnum;
    if (errnum != ENOENT && errnum != ENOTDIR) {
      c.state = Candidate::State::kRejected;
      c.why = ErrorMessage(errnum);
    }
    return 0;
  };
  const auto reject = [&c](std::string why) {
    c.state = Candidate::State::kRejected;
    c.why = std::move(why);
    return 0;
  };
  const UniqueFd fd(RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd.valid()) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return reject("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxZoneFileSize) {
    return reject("larger than 1 MiB");
  }
  std::string& file = c.file;
  file.assign(static_cast<std::size_t>(st.st_size) + 1, '\0');  // + 1: sees growth
  std::size_t length = 0;
  while (length < file.size()) {
    const ssize_t n = RetryOnEintr([&] {
      return ::pread(fd.get(), file.data() + length, file.size() - length,
                     static_cast<off_t>(length));
    });
    if (n < 0) return failed(errno);
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length == file.size()) return reject("it grew while it was read");
  file.resize(length);
  c.state = Candidate::State::kRead;
  return 0;
}

// The zone TZ asks for, as ChooseZoneFile finds it.
struct Choice {
  std::string path;                    // the zone file chosen; empty for UTC
  std::optional<ZoneOffsets> offsets;  // read from that file
  bool asked = false;                  // TZ (or an existing /etc/localtime) asked for a zone
  std::string rejectedFile;            // the first candidate there and rejected
  std::string rejectedWhy;
};

// The files a value of TZ may name, in order. A path longer than the
// kernel takes names no file, and is not tried.
[[nodiscard]] std::vector<std::string> Candidates(std::string_view value) {
  std::vector<std::string> candidates;
  if (value.starts_with('/')) {
    candidates.emplace_back(value);
  } else {
    for (const std::string_view dir :
         {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"}) {
      candidates.emplace_back(dir).append(value);
    }
  }
  std::erase_if(candidates, [](const std::string& path) { return path.size() >= PATH_MAX; });
  return candidates;
}

// The zone file that TZ names, and its offsets. Returns 0 or the error that
// kept an existing file from being read, with its path in choice.path.
[[nodiscard]] int ChooseZoneFile(const char* tz, Choice& choice) {
  choice = Choice{};
  std::string_view value = tz == nullptr ? ":/etc/localtime" : tz;
  if (value.starts_with(':')) value.remove_prefix(1);
  if (value.empty() || value == "UTC") return 0;
  // TZ unset with no /etc/localtime is UTC by intent; any value of TZ
  // that gets here asks for a zone.
  choice.asked = tz != nullptr;
  for (std::string& path : Candidates(value)) {
    Candidate c;
    if (const int err = ReadCandidate(path, c); err != 0) {
      choice.path = std::move(path);
      return err;
    }
    if (c.state == Candidate::State::kRead) {
      choice.offsets = ZoneOffsets::FromFile(c.file);
      if (choice.offsets) {
        choice.path = std::move(path);
        return 0;
      }
      c.state = Candidate::State::kRejected;
      c.why = "not a valid zone file";
    }
    if (c.state == Candidate::State::kRejected) {
      choice.asked = true;
      if (choice.rejectedFile.empty()) {
        choice.rejectedFile = std::move(path);
        choice.rejectedWhy = std::move(c.why);
      }
    }
  }
  return 0;
}

}  // namespace

int SettleLocalZone(LocalZone& zone, std::string& failedPath) {
  Choice choice;
  const int err = ChooseZoneFile(std::getenv("TZ"), choice);
  static_cast<void>(::setenv("TZ", ":", 1));
  static_cast<void>(::unsetenv("TZDIR"));
  zone = LocalZone{};
  if (err != 0) {
    failedPath = std::move(choice.path);
    return err;
  }
  zone.file_ = std::move(choice.path);
  zone.offsets_ = std::move(choice.offsets);
  zone.missing_ = choice.asked && zone.file_.empty();
  zone.rejectedFile_ = std::move(choice.rejectedFile);
  zone.rejectedWhy_ = std::move(choice.rejectedWhy);
  return 0;
}

}  // namespace backup_rename
