// backup-rename-undo over a journal another account wrote: memory bounded
// whatever the journal holds, a child with that account's rights that it
// may stop is not waited for, the rights taken are exactly that account's,
// and only an applied undo changes the store.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "lib/record/journal_reader.hpp"
#include "lib/system/fd.hpp"

namespace harness {
namespace {

using backup_rename::UniqueFd;

class UndoBoundsTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped()) return;
    MakeRoot();
  }
};

// Writes a journal of a run started in 2030 from a child.
void WriteJournalApart(const std::string& path, const std::function<void(JournalBytes&)>& make) {
  WriteJournalApart(path, HeaderOfTheRoot(1900000000), make);
}

constexpr const char* kId = "20300317T174640Z";
constexpr long kMiB = 1024;  // in KiB, as VmHWM counts

// Journals no run wrote, each listed and shown in memory that does not
// follow it: bounded ones read in full, the rest refused with the reason.
// A night's journal of a large store (100,000 directories, two renames in
// each) reads in full.
TEST_F(UndoBoundsTest, HostileJournalsAreReadInBoundedMemory) {
  const backup_rename::Identity some{1, 1};
  struct JournalCase {
    std::string name;
    std::function<void(JournalBytes&)> make;
    std::string listed;  // the end of its line in the listing
    long peakKiB;        // at most
  };
  const std::string beyond =
      "unreadable: the journal holds more than the undo reads (64 MiB of directories and "
      "groups, paths within PATH_MAX)";
  const long keptKiB = static_cast<long>(backup_rename::kMaxKeptBytes / 1024);
  const std::vector<JournalCase> cases = {
      {"two million empty groups",
       [](JournalBytes& j) {
         for (int g = 0; g < 2000000; ++g) j.Group(0);
         j.End();
       },
       "recorded 0, left to undo 0", 16 * kMiB},
      {"directories of long names past the bound",
       [&](JournalBytes& j) {
         // Groups of 10,000 directories: each within a group's bytes.
         for (std::uint64_t d = 1; d <= 300000; ++d) {
           if (d % 10000 == 1) j.Group(0);
           j.Directory(d, 0, std::string(200, 'd'), some);
         }
         j.End();
       },
       beyond, keptKiB + 16 * kMiB},
      {"a chain deeper than a path can reach",
       [&](JournalBytes& j) {
         j.Group(0);
         for (std::uint64_t d = 1; d <= 2100; ++d) j.Directory(d, d - 1, "c", some);
         j.Rename(2100, 1, "f-1700000000", "f-2023-11-14 22:13:20").End();
       },
       beyond, 16 * kMiB},
      {"a large store's night",
       [&](JournalBytes& j) {
         for (std::uint64_t d = 1; d <= 100000; ++d) {
           if (d % 256 == 1) j.Group(2 * (d - 1));
           j.Directory(d, 0, "db-" + std::to_string(1000000000000000 + d), some);
           j.Rename(d, d, "a-1700000000", "a-2023-11-14 22:13:20");
           j.Rename(d, d + 1, "b-1700000000", "b-2023-11-14 22:13:20");
         }
         j.End();
       },
       "recorded 200000, left to undo 0", 32 * kMiB},
  };
#ifdef BACKUP_RENAME_SANITIZED
  constexpr bool kMemoryFigures = false;  // the sanitizers keep freed memory, and more
#else
  constexpr bool kMemoryFigures = true;
#endif
  for (const JournalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(kJournalDir) + "/" + kId + ".journal";
    WriteJournalApart(path, c.make);
    const Measured list = RunUndoMeasured({});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_TRUE(list.out.ends_with(c.listed + "\n")) << list.out;
    if (kMemoryFigures) {
      EXPECT_LE(list.peakKiB, c.peakKiB);
    }
    const Measured show = RunUndoMeasured({kId});
    EXPECT_EQ(show.exitCode, c.listed == beyond ? 3 : 0);
    if (kMemoryFigures) {
      EXPECT_LE(show.peakKiB, c.peakKiB);
    }
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// The ids of a process, from /proc/PID/status: "Uid", "Gid" and "Groups".
std::map<std::string, std::string> IdsOf(int pid) {
  std::map<std::string, std::string> ids;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    const std::string key = line.substr(0, colon);
    if (key == "Uid" || key == "Gid" || key == "Groups") {
      std::string value = line.substr(colon + 1);
      for (char& c : value) c = c == '\t' ? ' ' : c;
      while (value.starts_with(' ')) value.erase(0, 1);
      while (value.ends_with(' ')) value.pop_back();
      ids[key] = value;
    }
  }
  return ids;
}

// The owner's run, undone by root: the process that reaches the store has
// the owner's user and group as every id (saved ones too), and no
// supplementary group, though root's process has one. When the owner stops
// that process, root kills it and says so (status 3), and the run stays
// unmarked; a second try undoes it.
TEST_F(UndoBoundsTest, RootUndoesAnAccountsRunWithItsRightsAloneAndWithoutWaitingOnIt) {
  const gid_t rootsGroup = 0;
  ASSERT_EQ(::setgroups(1, &rootsGroup), 0);
  MakeFile("db/a-1700000000", "the owner's");
  ChownTree(Abs("db"), 65534, 65534);
  ASSERT_EQ(RunTool({.tz = "UTC", .unprivileged = true}).out, kDone);
  const std::string id = Lines(RunUndo({}).out).front().substr(0, 16);
  const auto undoAsRoot = [&](const std::function<void(int pid)>& atOpen) {
    return RunTool({.args = {"--apply", id},
                    .trapCalls = kOpenCalls,
                    .onTrap =
                        [&](int pid, const std::string& path) {
                          if (path == Abs("db") && IdsOf(pid)["Uid"] != "0 0 0 0") atOpen(pid);
                          return 0;
                        },
                    .binary = BACKUP_RENAME_UNDO,
                    .timeoutSeconds = 30});
  };

  const RunResult stopped = undoAsRoot([](int pid) { EXPECT_EQ(::kill(pid, SIGSTOP), 0); });
  EXPECT_FALSE(stopped.timedOut) << "root waited on a stopped child";
  EXPECT_EQ(stopped.exitCode, 3) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.err, "backup-rename-undo: cannot undo run " + id +
                             ": its process with the rights of the journal's account was stopped "
                             "(that account may send it signals), so it was killed\n");
  EXPECT_EQ(ReadFile(Abs("db/a-2023-11-14 22:13:20")), "the owner's");
  EXPECT_EQ(Lines(RunUndo({}).out).front().find(", undone"), std::string::npos);

  std::vector<std::map<std::string, std::string>> seen;
  const RunResult undone = undoAsRoot([&](int pid) { seen.push_back(IdsOf(pid)); });
  EXPECT_EQ(undone.exitCode, 0) << undone.out << undone.err;
  ASSERT_FALSE(seen.empty()) << "no process with the owner's rights reached the store";
  for (const auto& ids : seen) {
    EXPECT_EQ(ids, (std::map<std::string, std::string>{{"Uid", "65534 65534 65534 65534"},
                                                       {"Gid", "65534 65534 65534 65534"},
                                                       {"Groups", ""}}));
  }
  EXPECT_EQ(ReadFile(Abs("db/a-1700000000")), "the owner's");
  EXPECT_NE(Lines(RunUndo({}).out).front().find(", undone"), std::string::npos);
}

// A field of /proc/PID/status ("PPid"), or "" once the process is gone.
std::string StatusField(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) {
      const std::size_t value = line.find_first_not_of(" \t", key.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return "";
}

// Whether the process has ended (a zombie, or gone), waiting a while for it.
bool Ended(int pid) {
  for (int i = 0; i < 10000; ++i) {
    const std::string state = StatusField(pid, "State");
    if (state.empty() || state.starts_with("Z")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Root's undo of the owner's run killed while its process with the owner's
// rights is about to move the file back: that process ends with it (the
// parent-death signal, which taking the owner's ids clears, was set again
// after), and the file stays under its new name.
TEST_F(UndoBoundsTest, TheAccountsProcessEndsWithRootsUndo) {
  MakeFile("db/a-1700000000", "the owner's");
  ChownTree(Abs("db"), 65534, 65534);
  ASSERT_EQ(RunTool({.tz = "UTC", .unprivileged = true}).out, kDone);
  const std::string id = Lines(RunUndo({}).out).front().substr(0, 16);
  int child = 0;
  const RunResult killed = RunTool(
      {.args = {"--apply", id},
       .trapCalls = kOpenCalls,
       .onTrap =
           [&](int pid, const std::string& path) {
             if (path != Abs("db") || StatusField(pid, "Uid") == "0\t0\t0\t0" || child != 0) {
               return 0;
             }
             child = pid;
             const int root = std::stoi(StatusField(pid, "PPid"));
             EXPECT_EQ(::kill(root, SIGKILL), 0);
             EXPECT_TRUE(Ended(root));
             return 0;  // the open goes on, and what follows it would
           },
       .binary = BACKUP_RENAME_UNDO,
       .timeoutSeconds = 30});
  ASSERT_NE(child, 0) << "no process with the owner's rights reached the store";
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_TRUE(Ended(child));
  EXPECT_EQ(Snapshot(),
            (Tree{{"db", {'d', ""}}, {"db/a-2023-11-14 22:13:20", {'f', "the owner's"}}}))
      << Describe(Snapshot());
  EXPECT_EQ(killed.out, "");
}

// What a cut-short move left in a private directory stays there while the
// runs are listed and a run is shown; the applied undo puts it back.
TEST_F(UndoBoundsTest, OnlyTheAppliedUndoTidies) {
  MakeFile("d/a-1700000000", "a");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  MakeFile("d/.backup-rename-private/b-1700000000", "pinned by a killed move");
  ASSERT_EQ(::chmod(Abs("d/.backup-rename-private").c_str(), 01700), 0);
  const Tree before = Snapshot();
  EXPECT_EQ(RunUndo({}).exitCode, 0);
  EXPECT_EQ(Snapshot(), before) << "the listing changed the store";
  EXPECT_EQ(RunUndo({"latest"}).exitCode, 0);
  EXPECT_EQ(Snapshot(), before) << "showing a run changed the store";
  EXPECT_EQ(RunUndo({"--apply", "latest"}).exitCode, 0);
  EXPECT_EQ(Snapshot(), (Tree{{"d", {'d', ""}},
                              {"d/a-1700000000", {'f', "a"}},
                              {"d/b-1700000000", {'f', "pinned by a killed move"}}}))
      << Describe(Snapshot());
}

}  // namespace
}  // namespace harness
