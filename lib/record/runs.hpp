// The runs: where their journals live and who owns that directory, their
// ids, the list of them, which run "latest" names, and the marker of a run
// that was undone. The only place that decides any of these.
//
// Root's journals are in /var/lib/backup-rename (0700, made when missing;
// the unit's StateDirectory= and the package make the same). Any other
// user's are there too when that directory is the user's own (a unit with
// User= and StateDirectory=, or an admin's chown), and otherwise in the
// user's own state directory, ~/.local/state/backup-rename, the home taken
// from the password database. Journals are removed by age
// (systemd-tmpfiles, 90 days): every reader here opens them with
// O_NOATIME, so listing the runs keeps none alive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record/journal_reader.hpp"
#include "lib/system/fd.hpp"
#include "lib/tree/identity.hpp"

namespace backup_rename {

inline constexpr std::string_view kJournalDir = "/var/lib/backup-rename";
inline constexpr std::string_view kUserJournalDir = ".local/state/backup-rename";

// The journals' directory of the calling user, opened.
struct JournalPlace {
  std::string path;
  UniqueFd dir;
};

// Finds the calling user's journals' directory and opens it, making it
// (0700) when create is set and it is missing. Returns 0 or the error
// number; place.path names what could not be opened or made.
[[nodiscard]] int OpenJournalPlace(bool create, JournalPlace& place);

// The id of a run started at this Unix time: its UTC time, as
// 20231114T221320Z, and for the nth run in that second (n > 1) "-n" after
// it. Made without the C library's time functions, which may read TZ's file.
[[nodiscard]] std::string RunIdFor(std::int64_t seconds, int nth = 1);
// "2023-11-14 22:13:20 UTC".
[[nodiscard]] std::string StartTimeText(std::int64_t seconds);

// Whether the text is a run id as RunIdFor makes them.
[[nodiscard]] bool IsRunId(std::string_view id);
// A run's journal in the journals' directory: "<id>.journal".
[[nodiscard]] std::string JournalFileName(std::string_view id);
// The marker beside the journal of a run that was undone: "<id>.undone".
[[nodiscard]] std::string UndoneFileName(std::string_view id);
// Older first: by time, then by the counter of runs in one second.
[[nodiscard]] bool OlderRun(std::string_view a, std::string_view b);

// The runs whose journals are in the directory, newest first; names that
// are no run id are left out. Returns 0 or the error number.
[[nodiscard]] int ListRuns(int dirfd, std::vector<std::string>& ids);

// Opens a run's journal for reading: no link followed, without blocking,
// without touching its access time, and only a regular file
// (kNotARegularFile otherwise). Returns 0 or the error number.
[[nodiscard]] int OpenJournal(int dirfd, std::string_view id, UniqueFd& out);

// The account whose rights a journal may be applied with: root (0) when
// only root could have written it, the one other account that owns the
// file or its directory, or kUntrustedJournal when any other could (group
// or others may write, or two accounts own them). Returns 0 or the error.
[[nodiscard]] int JournalAuthor(int dirfd, int fd, uid_t& author);

// A run's journal, opened as OpenJournal opens it, its author found as
// JournalAuthor finds it, and read through.
struct RunJournal {
  std::string id;
  UniqueFd fd;  // the reader reads through it
  JournalReader journal;
  uid_t author = 0;
};

// Opens and reads the run id's journal into out. Returns 0 or the error
// number.
[[nodiscard]] int ReadRunJournal(int dirfd, std::string_view id, RunJournal& out);
// The same for a journal that is taken at its word: kUntrustedJournal
// unless author alone could have written it, kNotAJournal unless it has a
// header of root.
[[nodiscard]] int ReadRunJournalOf(int dirfd, std::string_view id, uid_t author,
                                   const Identity& root, RunJournal& out);
// The same for run, whose id and fd (opened by OpenJournal) are set.
[[nodiscard]] int ReadOpenedRunJournalOf(int dirfd, uid_t author, const Identity& root,
                                         RunJournal& run);

[[nodiscard]] bool IsUndone(int dirfd, std::string_view id);
// Marks the run undone, durably (the marker and the directory synced).
// Returns 0 or the error number.
[[nodiscard]] int MarkUndone(int dirfd, std::string_view id);

// The run "latest" names: the newest, not marked undone, for which
// hasSomethingLeft is true. It returns 0 and sets its bool, or an error
// number, which ends the search (a run that cannot be read must not make
// "latest" name an older one). Returns 0 with id empty when there is none,
// or the error number with id the run's.
[[nodiscard]] int FindLatest(
    int dirfd, const std::function<int(std::string_view id, bool& left)>& hasSomethingLeft,
    std::string& id);

}  // namespace backup_rename
