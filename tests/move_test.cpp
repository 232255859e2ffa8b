// Moves where the file system refuses RENAME_NOREPLACE (bindfs, and tmpfs
// with the flag refused by seccomp), against a tree writer who swaps the
// names a move works on: at the exact call that removes a name, and in
// tight RENAME_EXCHANGE loops. No file may lose its last name, in the run
// or in the undo, and nothing of the programs' private directory may stay.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "lib/tree/private_dir.hpp"
#include "move_fixture.hpp"

namespace harness {
namespace {

class MoveTest : public Sandbox {};

// At the call that takes away the name being moved from (the tool's old
// name, the undo's new one), the writer exchanges it with its neighbour.
// The file swapped in must not be removed: it is checked first, and put
// back. Today's link-then-unlink removed it.
TEST_F(MoveTest, AFileSwappedInAtTheRemovingCallIsPutBack) {
  for (const Store& store : kStores) {
    if (store.bindfs && !HaveFuse()) continue;
    for (const MoveCase& c : kMoveCases) {
      SCOPED_TRACE(std::string(store.name) + ": " + c.name);
      const StoreInUse inUse(store);
      const std::string& base = inUse.base();
      MakeFile(kOld, "backup");
      MakeFile(kVictim, "victim");
      RunOptions options{.tz = "UTC", .failSyscalls = inUse.fail()};
      const std::string moved = PrepareMoveCase(c, options);
      const std::multiset<std::string> contents = Contents(Snapshot());
      bool swapped = false;
      options.trapCalls = kRemovingCalls;
      options.onTrap = [&](int, const std::string& path) {
        if (!swapped && path == Abs(moved)) {
          swapped = true;
          Exchange(base, moved, kVictim);
        }
        return 0;
      };
      const RunResult r = RunTool(options);
      EXPECT_TRUE(swapped) << r.out << r.err;
      EXPECT_EQ(r.signal, 0);
      ExpectNothingLost(contents, base);
      ClearStoreAndJournals();
    }
  }
}

// Around the last step of a move the writer, at the call just after each
// action, takes the file's new name away (removed, or replaced by a file of
// its own) once it is linked out, and makes a file of its own under the old
// name once that is taken in: the file then has no name left outside the
// private directory to keep it. Where the new name is free, it goes out
// under that name, the one the journal gives it; where the writer holds
// both, it stays in the private directory, and the next run puts it back
// as soon as its name is free again. Before, a removed new name left it
// there too, under the name the writer held.
TEST_F(MoveTest, TheNewNameTakenAndTheOldOneRemadeAroundTheLastStepLoseNoFile) {
  for (const Store& store : kStores) {
    if (store.bindfs && !HaveFuse()) continue;
    for (const MoveCase& c : kMoveCases) {
      if (c.twoNames) continue;  // no new name is made there
      for (const bool replaced : {false, true}) {
        SCOPED_TRACE(std::string(store.name) + ": " + c.name +
                     (replaced ? ", new name replaced" : ", new name removed"));
        const StoreInUse inUse(store);
        const std::string& base = inUse.base();
        MakeFile(kOld, "backup");
        RunOptions options{.tz = "UTC", .failSyscalls = inUse.fail()};
        const std::string moved = PrepareMoveCase(c, options);
        const std::string target = moved == kOld ? kNew : kOld;
        const std::string privateDir = "/" + std::string(backup_rename::kPrivateDirName) + "/";
        const std::string pin = privateDir + target.substr(target.rfind('/') + 1);
        const std::string taken = privateDir + moved.substr(moved.rfind('/') + 1);
        int stage = 0;
        int pinCalls = 0;
        options.trapCalls = {SYS_linkat, SYS_statx};
        options.onTrap = [&](int, const std::string& path) {
          // On the pin: its check, the link out, then the check that
          // follows, the first call after the new name is there.
          if (stage == 0 && path.ends_with(pin) && ++pinCalls == 3) {
            ++stage;
            if (replaced) {
              MakeFile(base + "/db/writer's", "the writer's new name");
              Check(::rename((base + "/db/writer's").c_str(), (base + "/" + target).c_str()) == 0,
                    "rename over the new name");
            } else {
              Check(::unlink((base + "/" + target).c_str()) == 0, "unlink the new name");
            }
          } else if (stage == 1 && path.ends_with(taken) && !path.ends_with(pin)) {
            ++stage;
            MakeFile(base + "/" + moved, "the writer's old name");
          }
          return 0;
        };
        const RunResult r = RunTool(options);
        ASSERT_EQ(stage, 2) << r.out << r.err;
        EXPECT_EQ(r.signal, 0);
        std::multiset<std::string> contents = {"backup", "the writer's old name"};
        if (replaced) {
          // The file waits in the private directory for its name; the
          // writer then lets it go, and the next run puts it back.
          EXPECT_TRUE(Contents(Snapshot(base)).contains("backup")) << Describe(Snapshot(base));
          Check(::unlink((base + "/" + moved).c_str()) == 0, "unlink the old name");
          contents = {"backup", "the writer's new name"};
          const RunResult again = RunTool({.tz = "UTC", .failSyscalls = inUse.fail()});
          EXPECT_EQ(again.signal, 0) << again.out << again.err;
        } else {
          const Tree after = Snapshot(base);
          EXPECT_TRUE(after.contains(target) && after.at(target) == (Node{'f', "backup"}))
              << Describe(after);
        }
        ExpectNothingLost(contents, base);
        ClearStoreAndJournals();
      }
    }
  }
}

// The undo of a file under both names takes the new one in to remove it;
// just after, the writer removes the old name and makes a file of its own
// under the new one. The file goes out under its old name, now free,
// where the undo wants it: before, it waited in the private directory for
// the new name.
TEST_F(MoveTest, TheOtherNameRemovedAndThisOneRemadeAroundTheRemovalLoseNoFile) {
  const MoveCase& kBoth = kMoveCases[2];
  ASSERT_TRUE(kBoth.twoNames);
  for (const Store& store : kStores) {
    if (store.bindfs && !HaveFuse()) continue;
    SCOPED_TRACE(store.name);
    const StoreInUse inUse(store);
    const std::string& base = inUse.base();
    MakeFile(kOld, "backup");
    RunOptions options{.tz = "UTC", .failSyscalls = inUse.fail()};
    const std::string moved = PrepareMoveCase(kBoth, options);
    const std::string taken = "/" + std::string(backup_rename::kPrivateDirName) + "/" +
                              moved.substr(moved.rfind('/') + 1);
    bool acted = false;
    options.trapCalls = {SYS_statx};
    options.onTrap = [&](int, const std::string& path) {
      if (!acted && path.ends_with(taken)) {
        acted = true;
        Check(::unlink((base + "/" + kOld).c_str()) == 0, "unlink the old name");
        MakeFile(base + "/" + moved, "the writer's new name");
      }
      return 0;
    };
    const RunResult r = RunTool(options);
    ASSERT_TRUE(acted) << r.out << r.err;
    EXPECT_EQ(r.signal, 0);
    const Tree after = Snapshot(base);
    EXPECT_TRUE(after.contains(kOld) && after.at(kOld) == (Node{'f', "backup"})) << Describe(after);
    ExpectNothingLost({"backup", "the writer's new name"}, base);
    ClearStoreAndJournals();
  }
}

// No trap: a child exchanges each stamped file with its neighbour in a
// tight loop while the run renames them, and again while the undo puts them
// back. Every file keeps at least one name throughout.
TEST_F(MoveTest, ExchangeRacesLoseNoFile) {
  for (const Store& store : kStores) {
    if (store.bindfs && !HaveFuse()) continue;
    SCOPED_TRACE(store.name);
    const StoreInUse inUse(store);
    const std::string& base = inUse.base();
    constexpr int kPairs = 200;
    for (int i = 0; i < kPairs; ++i) {
      const std::string n = std::to_string(i);
      MakeFile("db/b" + n + "-" + std::to_string(1700000000 + i), "backup " + n);
      MakeFile("db/n" + n, "neighbour " + n);
    }
    const std::multiset<std::string> contents = Contents(Snapshot());
    // The writer exchanges each of names with its neighbour, at random.
    const auto race = [&](const std::vector<std::string>& names,
                          const std::vector<std::string>& args, const char* binary) {
      const pid_t writer = ::fork();
      Check(writer >= 0, "fork");
      if (writer == 0) {
        // Only system calls here; a failed exchange is part of the race.
        std::mt19937 random(20261220);
        for (;;) {
          const std::size_t i = random() % names.size();
          const std::string neighbour = base + "/db/n" + std::to_string(i);
          ::renameat2(AT_FDCWD, (base + "/" + names[i]).c_str(), AT_FDCWD, neighbour.c_str(),
                      RENAME_EXCHANGE);
        }
      }
      const RunResult r =
          RunTool({.tz = "UTC", .args = args, .failSyscalls = inUse.fail(), .binary = binary});
      ::kill(writer, SIGKILL);
      Check(::waitpid(writer, nullptr, 0) == writer, "waitpid");
      EXPECT_EQ(r.signal, 0) << r.out << r.err;
      ExpectNothingLost(contents, base);
    };
    std::vector<std::string> stamped;
    std::vector<std::string> renamed;
    for (int i = 0; i < kPairs; ++i) {
      const std::string n = std::to_string(i);
      stamped.push_back("db/b" + n + "-" + std::to_string(1700000000 + i));
      renamed.push_back("db/b" + n + "-" + DateString(1700000000 + i));
    }
    race(stamped, {}, "");
    race(renamed, {"--apply", "latest"}, BACKUP_RENAME_UNDO);
    ClearStoreAndJournals();
  }
}

// SIGKILL at each call of a move in turn, which the signals that can wait
// cannot stop: whatever it leaves (a file pinned in the private directory,
// a file under both names, an old name taken out) is put back or finished,
// by the next run and then the undo, or by the undo alone; either way the
// undo then gives back the tree as it was, and no private directory stays.
TEST_F(MoveTest, AMoveCutShortAtAnyStepIsMendedByTheNextRunAndTheUndo) {
  const std::vector<long> moveCalls = {SYS_mkdirat,   SYS_fchmod,   SYS_linkat,
                                       SYS_symlinkat, SYS_unlinkat, SYS_renameat};
  for (const Store& store : kStores) {
    if (store.bindfs && !HaveFuse()) continue;
    for (const bool runAgain : {true, false}) {
      bool finished = false;
      for (int cut = 1; !finished; ++cut) {
        SCOPED_TRACE(std::string(store.name) + (runAgain ? ", run again" : ", undo") +
                     ", killed at call " + std::to_string(cut));
        ASSERT_LT(cut, 20) << "the run never finished";
        const StoreInUse inUse(store);
        const std::string& base = inUse.base();
        MakeFile(kOld, "backup");
        MakeFile(kVictim, "victim");
        const Tree original = Snapshot(base);
        const auto& fail = inUse.fail();
        int calls = 0;
        const RunResult cutShort = RunTool({.tz = "UTC",
                                            .failSyscalls = fail,
                                            .trapCalls = moveCalls,
                                            .onTrap = [&](int pid, const std::string&) {
                                              if (++calls == cut) ::kill(pid, SIGKILL);
                                              return 0;
                                            }});
        finished = cutShort.signal != SIGKILL;
        if (runAgain) {
          const RunResult again = RunTool({.tz = "UTC", .failSyscalls = fail});
          EXPECT_EQ(again.signal, 0) << again.err;
          EXPECT_EQ(again.exitCode, 0) << again.err;
        }
        int undos = 0;
        for (RunResult u = RunUndo({"--apply", "latest"}); u.exitCode != 2;
             u = RunUndo({"--apply", "latest"})) {
          ASSERT_EQ(u.exitCode, 0) << u.out << u.err;
          ASSERT_LE(++undos, 2);
        }
        EXPECT_EQ(Snapshot(base), original) << Describe(Snapshot(base));
        ClearStoreAndJournals();
      }
    }
  }
}

// SIGTERM (systemd's stop) while a directory's second file is being moved,
// by the run and by the undo: it waits for the move, and for the private
// directory of that directory's moves to go. None may be left behind.
TEST_F(MoveTest, AStopBetweenTheMovesOfADirectoryLeavesNoPrivateDirectory) {
  for (const Store& store : kStores) {
    if (store.bindfs && !HaveFuse()) continue;
    for (const bool undo : {false, true}) {
      SCOPED_TRACE(std::string(store.name) + (undo ? ", the undo" : ", the run"));
      const StoreInUse inUse(store);
      for (int i = 0; i < 3; ++i) {
        MakeFile("db/b" + std::to_string(i) + "-" + std::to_string(1700000000 + i), "backup");
      }
      RunOptions options{.tz = "UTC", .failSyscalls = inUse.fail()};
      if (undo) {
        ASSERT_EQ(RunTool(options).out, kDone);
        options.args = {"--apply", "latest"};
        options.binary = BACKUP_RENAME_UNDO;
      }
      const std::multiset<std::string> contents = Contents(Snapshot());
      // The first call of each move links the name it moves from.
      int pins = 0;
      options.trapCalls = {SYS_linkat};
      options.onTrap = [&](int pid, const std::string& path) {
        if (path.starts_with(Abs("db/b")) && ++pins == 2) ::kill(pid, SIGTERM);
        return 0;
      };
      const RunResult r = RunTool(options);
      EXPECT_EQ(r.signal, SIGTERM) << r.out << r.err;
      ExpectNothingLost(contents, inUse.base());
      ClearStoreAndJournals();
    }
  }
}

}  // namespace
}  // namespace harness
