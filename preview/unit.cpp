#include "unit.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <string_view>

#include "lib/system/fd.hpp"

namespace preview {
namespace {

using backup_rename::RetryOnEintr;
using backup_rename::UniqueFd;

constexpr std::size_t kMaxShow = std::size_t{1} << 20;

// systemctl by its absolute path, never through PATH: the preview runs as
// root, and what it inherits must not choose the program that tells it whom
// to run the tool as. /usr/bin first (with merged /usr, /bin is a link to
// it), then /bin, where Debian without merged /usr has it. The tests stand a
// stub there, in their own mount namespace (tests/namespace.cpp).
constexpr const char* kSystemctl[] = {"/usr/bin/systemctl", "/bin/systemctl"};

// What systemctl show prints for the unit, or "" when it cannot be asked.
[[nodiscard]] std::string Show() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  UniqueFd read(ends[0]);
  UniqueFd write(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (::dup2(write.get(), 1) < 0 || null < 0 || ::dup2(null, 2) < 0 || ::dup2(null, 0) < 0) {
      ::_exit(127);
    }
    for (const char* systemctl : kSystemctl) {
      ::execl(systemctl, "systemctl", "show", "--property=LoadState,User,Group,Environment",
              "backup-rename.service", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  write.Close();
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(read.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    if (out.size() < kMaxShow) out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  if (RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return {};
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

}  // namespace

UnitSettings ParseUnitProperties(const std::string& show) {
  UnitSettings unit;
  std::istringstream lines(show);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "LoadState") unit.loaded = value == "loaded";
    if (key == "User") unit.user = value;
    if (key == "Group") unit.group = value;
    if (key == "Environment") {
      // Assignments separated by blanks; the last TZ= wins, as in the unit.
      std::istringstream words(value);
      std::string word;
      while (words >> word) {
        if (word.starts_with("TZ=")) unit.tz = word.substr(3);
      }
    }
  }
  if (!unit.loaded) return UnitSettings{};
  return unit;
}

UnitSettings ReadUnit() { return ParseUnitProperties(Show()); }

}  // namespace preview
