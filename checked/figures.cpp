/*
 * Renders a night's figures as Prometheus text and puts them in place of the last ones in one
 * step. WriteFigures opens the directory once and makes its later calls relative to that
 * descriptor. After a night that was not clean it first takes the last success out of the old
 * file, so that the time survives; then the text goes to a new file under a random name, is
 * synced, and is renamed over the old one.
 */
#include "checked/figures.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/system/fd.hpp"
#include "lib/text/output.hpp"

namespace checked {
namespace {

using backup_rename::RetryOnEintr;
using backup_rename::UniqueFd;

constexpr std::size_t kReadBytes = std::size_t{64} << 10;
// Must stay the name FiguresText gives to Metric, with its prefix; otherwise LastSuccess finds no
// line and returns 0.
constexpr std::string_view kLastSuccess = "backup_rename_last_success_timestamp_seconds";

// A plain decimal that fits, or -1.
[[nodiscard]] std::int64_t Decimal(std::string_view text) {
  // At most 18 digits: 999999999999999999 is below 2^63, so the sum cannot overflow.
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

void Metric(std::string& text, std::string_view name, std::string_view help,
            std::string_view labels, std::uint64_t value) {
  const std::string full = "backup_rename_" + std::string(name);
  text.append("# HELP ").append(full).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(full).append(" gauge\n");
  text.append(full).append(labels).append(" ").append(std::to_string(value)).append("\n");
}

// A name for the new file that no one guessed before it was made.
[[nodiscard]] std::string TemporaryName() {
  std::array<unsigned char, 6> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    bytes.fill(0);  // O_EXCL still refuses what stands there
  }
  static constexpr std::string_view kDigits =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = "." + std::string(kFiguresName) + ".";
  // A byte of 200 picks 200 % 62 = 14, the letter o. The suffix also keeps the name from ending in
  // .prom, which is what the collector reads.
  for (const unsigned char b : bytes) name.push_back(kDigits[b % kDigits.size()]);
  return name;
}

[[nodiscard]] int WriteNew(int dirfd, const std::string& name, std::string_view text) {
  const UniqueFd fd(RetryOnEintr([&] {
    return ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  }));
  if (!fd.valid()) return errno;
  if (const int err = backup_rename::WriteAll(fd.get(), text); err != 0) return err;
  // Readable by others only once the text is complete; unlike the mode given to openat, this one
  // is not cut by the umask.
  if (::fchmod(fd.get(), 0644) != 0) return errno;
  // Synced before the rename, or a crash could leave the final name on a file whose text never
  // reached the disk.
  if (RetryOnEintr([&] { return ::fsync(fd.get()); }) != 0) return errno;
  return 0;
}

}  // namespace

std::int64_t LastSuccess(int dirfd) {
  const UniqueFd fd(RetryOnEintr([&] {
    return ::openat(dirfd, std::string(kFiguresName).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  std::string text(kReadBytes, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t n =
        RetryOnEintr([&] { return ::read(fd.get(), text.data() + have, text.size() - have); });
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The name must be followed by a space, so a longer name or one with labels does not match;
    // the # HELP and # TYPE lines fail at their first character.
    if (!line.starts_with(kLastSuccess) || line.size() == kLastSuccess.size() ||
        line[kLastSuccess.size()] != ' ') {
      continue;
    }
    const std::int64_t value = Decimal(line.substr(kLastSuccess.size() + 1));
    return value < 0 ? 0 : value;
  }
  return 0;
}

std::string FiguresText(const Figures& f, std::int64_t lastSuccess) {
  // Clamped before the cast: if the clock went back and the run ended at 90 after starting at 100,
  // the duration is 0, not a huge unsigned number.
  const auto seconds = [](std::int64_t s) { return static_cast<std::uint64_t>(s < 0 ? 0 : s); };
  std::string text;
  Metric(text, "last_run_timestamp_seconds",
         "When the last run ended; while one runs, when it started.", "",
         seconds(f.finished ? f.ended : f.started));
  Metric(text, "last_run_finished", "0 while a run is under way (or was cut short).", "",
         f.finished ? 1 : 0);
  Metric(text, "last_success_timestamp_seconds", "When the last clean run ended (0: none).", "",
         seconds(f.clean ? f.ended : lastSuccess));
  Metric(text, "last_run_duration_seconds",
         "How long the last run took, the checks around it included.", "",
         seconds(f.ended - f.started));
  Metric(text, "last_run_renamed_files", "Files the last run renamed.", "", f.renamed);
  const std::string refusedHelp =
      "Renames the last run refused: collision, the new name was taken; other, a fault.";
  Metric(text, "last_run_refused_files", refusedHelp, "{kind=\"collision\"}", f.collisions);
  // Written by hand because Metric would repeat the HELP and TYPE lines, which may appear only
  // once for a metric.
  text.append("backup_rename_last_run_refused_files{kind=\"other\"} ")
      .append(std::to_string(f.faults))
      .append("\n");
  Metric(text, "last_run_new_collisions",
         "Collisions of the last run that the run before did not have.", "", f.newCollisions);
  Metric(text, "last_run_walk_stopped", "1 where the last run did not walk the whole store.", "",
         f.walkStopped ? 1 : 0);
  Metric(text, "journal_bytes", "The size of the last run's rename journal.", "", f.journalBytes);
  return text;
}

int WriteFigures(const std::string& dir, const Figures& figures) {
  const UniqueFd dirfd(RetryOnEintr(
      [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!dirfd.valid()) return errno;
  const std::string text = FiguresText(figures, figures.clean ? 0 : LastSuccess(dirfd.get()));
  std::string name;
  // Starts as EEXIST so that the loop runs; any other result ends it, and 16 taken names in a row
  // return EEXIST.
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    name = TemporaryName();
    err = WriteNew(dirfd.get(), name, text);
  }
  if (err == 0 &&
      ::renameat(dirfd.get(), name.c_str(), dirfd.get(), std::string(kFiguresName).c_str()) != 0) {
    err = errno;
  }
  // Makes the rename itself durable. If this fails, the new figures already stand at their final
  // name, though an error is returned.
  if (err == 0 && RetryOnEintr([&] { return ::fsync(dirfd.get()); }) != 0) err = errno;
  // What stands at the new file's name now is removed, never followed.
  if (err != 0 && err != EEXIST) static_cast<void>(::unlinkat(dirfd.get(), name.c_str(), 0));
  return err;
}

}  // namespace checked
