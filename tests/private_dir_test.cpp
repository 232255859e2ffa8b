// The private directory of moves without RENAME_NOREPLACE (lib/tree/move.hpp),
// against a tree writer who renames what it finds in its directories to
// that name, or swaps a directory in under a name being taken out.
#include "lib/tree/private_dir.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "move_fixture.hpp"

namespace harness {
namespace {

const std::string kPrivate = std::string("db/").append(backup_rename::kPrivateDirName);

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::size_t Directories(const Tree& tree) {
  std::size_t n = 0;
  for (const auto& [path, node] : tree) n += node.kind == 'd' ? 1 : 0;
  return n;
}

void Rename(const std::string& base, const std::string& from, const std::string& to) {
  Check(::rename((base + "/" + from).c_str(), (base + "/" + to).c_str()) == 0,
        "rename " + from + " to " + to);
}

class PrivateDirTest : public Sandbox {};

// A directory of root's in the tree (lost+found, which fsck fills) that the
// writer renames to the private directory's name is not the programs' own:
// what is in it stays in it, never moved out into the writer's directory,
// where the writer could remove it. Nor is a directory of the writer's
// own, even with the private directory's mode: the writer could have put
// anything in it. Nor is one swapped in between the making of the private
// directory and its opening, even root's with the private mode (a private
// directory a cut-short move left, renamed aside): the one just made has
// the mode it was made with. No move goes through any of them.
TEST_F(PrivateDirTest, ADirectoryNotMadeByTheProgramsGivenThePrivateNameIsLeftAsItIs) {
  struct Case {
    const char* name;
    bool undo;
    bool refuseNoreplace;
    unsigned owner;
    unsigned mode;
    bool atTheMaking;  // renamed to the name just after the private directory is made
  };
  const Case cases[] = {
      {"the run", false, false, 0, 0700, false},
      {"the run, RENAME_NOREPLACE refused", false, true, 0, 0700, false},
      {"the undo", true, false, 0, 0700, false},
      {"the undo, RENAME_NOREPLACE refused", true, true, 0, 0700, false},
      {"the run, RENAME_NOREPLACE refused, the writer's 01700", false, true, 65534, 01700, false},
      {"the undo, RENAME_NOREPLACE refused, the writer's 01700", true, true, 65534, 01700, false},
      {"the run, root's 01700 swapped in after the making", false, true, 0, 01700, true},
      {"the undo, root's 01700 swapped in after the making", true, true, 0, 01700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(kOld, "backup");
    MakeDir("db/lost+found", c.mode);
    MakeFile("db/lost+found/#12", "recovered");
    ChownTree(Abs("db/lost+found"), c.owner, c.owner);
    RunOptions options{.tz = "UTC"};
    if (c.refuseNoreplace) options.failSyscalls = kNoRenameat2;
    if (c.undo) {
      ASSERT_EQ(RunTool(options).out, kDone);
      options.args = {"--apply", "latest"};
      options.binary = BACKUP_RENAME_UNDO;
    }
    bool swapped = false;
    if (c.atTheMaking) {
      options.trapCalls = kOpenCalls;
      options.onTrap = [&](int, const std::string& path) {
        struct stat st {};
        // Only once it is made: a tidy first looks for one left.
        if (!swapped && path == Abs(kPrivate) && ::lstat(path.c_str(), &st) == 0) {
          swapped = true;
          Rename(kRoot, kPrivate, "db/made");
          Rename(kRoot, "db/lost+found", kPrivate);
        }
        return 0;
      };
    } else {
      Rename(kRoot, "db/lost+found", kPrivate);
    }
    const RunResult r = RunTool(options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(swapped, c.atTheMaking);
    const Tree after = Snapshot();
    EXPECT_TRUE(after.contains(kPrivate + "/#12")) << r.out << r.err << Describe(after);
    EXPECT_FALSE(after.contains("db/#12")) << Describe(after);
    if (c.refuseNoreplace) {
      EXPECT_TRUE(after.contains(c.undo ? kNew : kOld)) << "the move went through it\n"
                                                        << Describe(after);
    }
    ClearStoreAndJournals();
  }
}

// At the call that takes the moved-from name into the private directory,
// the writer exchanges it with a directory of its own; at the call that
// would put that directory back, it renames root's empty lost+found to the
// name. No directory may be replaced: every one is still there after.
TEST_F(PrivateDirTest, ADirectorySwappedInAtTheTakingOutReplacesNone) {
  for (const Store& store : kStores) {
    if (store.bindfs && !HaveFuse()) continue;
    for (const MoveCase& c : kMoveCases) {
      SCOPED_TRACE(std::string(store.name) + ": " + c.name);
      const StoreInUse inUse(store);
      const std::string& base = inUse.base();
      MakeFile(kOld, "backup");
      MakeFile("db/sub/inside", "inside");
      MakeDir("db/lost+found", 0700);
      RunOptions options{.tz = "UTC", .failSyscalls = inUse.fail()};
      const std::string moved = PrepareMoveCase(c, options);
      const Tree before = Snapshot(base);
      const std::string inPrivate = Abs(kPrivate + "/" + Base(moved));
      int step = 0;
      options.trapCalls = kRemovingCalls;
      options.onTrap = [&](int, const std::string& path) {
        if (step == 0 && path == Abs(moved)) {
          ++step;
          Exchange(base, moved, "db/sub");
        } else if (step == 1 && path == inPrivate) {
          ++step;
          // Refused where the directory did not come in: part of the race.
          static_cast<void>(
              ::rename((base + "/db/lost+found").c_str(), (base + "/" + moved).c_str()));
        }
        return 0;
      };
      const RunResult r = RunTool(options);
      EXPECT_GE(step, 1) << r.out << r.err;
      EXPECT_EQ(r.signal, 0);
      const Tree after = Snapshot(base);
      EXPECT_EQ(Directories(after), Directories(before)) << r.out << r.err << "before\n"
                                                         << Describe(before) << "after\n"
                                                         << Describe(after);
      ExpectNothingLost(Contents(before), base);
      ClearStoreAndJournals(base);
    }
  }
}

// Where the file system shows every file as one account's (bindfs
// --force-user, a FUSE mount's uid=, NFS with all_squash), the directory a
// move makes is not seen as its own: the move is refused, and that
// directory is not left behind.
TEST_F(PrivateDirTest, APrivateDirectoryNotSeenAsOwnIsNotLeftBehind) {
  if (!HaveFuse()) GTEST_SKIP() << "no /dev/fuse";
  const StoreInUse inUse(kStores[1], {"--force-user=nobody", "--force-group=nogroup"});
  MakeFile(kOld, "backup");
  const std::multiset<std::string> contents = Contents(Snapshot());
  const RunResult r = RunTool({.tz = "UTC"});
  EXPECT_EQ(r.signal, 0);
  ExpectNothingLost(contents, inUse.base());
  ExpectNothingLost(contents, kRoot);
}

// A private directory just made that cannot be given its mode (the chmod
// fails) is not used: the move is refused with that error, and the
// directory goes again rather than waiting for the next run.
TEST_F(PrivateDirTest, APrivateDirectoryThatCannotBeMarkedIsNeitherUsedNorLeft) {
  MakeFile(kOld, "backup");
  const RunResult r =
      RunTool({.tz = "UTC", .failSyscalls = {{SYS_renameat2, EINVAL}, {SYS_fchmod, EIO}}});
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(r.err, RenameFailureLine(kOld, kNew, "input/output error"));
  EXPECT_EQ(Snapshot(), (Tree{{"db", {'d', ""}}, {kOld, {'f', "backup"}}})) << Describe(Snapshot());
}

// The writer swaps its own file in under the old name just as the move pins
// it, then takes that name away before the pin is checked: its file, now
// held only by the pin, goes back under the name it had, not under the
// new one, which the run never journalled for it.
TEST_F(PrivateDirTest, AFileSwappedInAtThePinGoesBackUnderItsOwnName) {
  const std::string pinned = std::string(backup_rename::kPrivateDirName) + "/" + Base(kNew);
  for (const Store& store : kStores) {
    if (store.bindfs && !HaveFuse()) continue;
    SCOPED_TRACE(store.name);
    const StoreInUse inUse(store);
    const std::string& base = inUse.base();
    MakeFile(kOld, "backup");
    MakeFile(kVictim, "victim");
    bool swapped = false;
    bool removed = false;
    const RunResult r = RunTool({.tz = "UTC",
                                 .failSyscalls = inUse.fail(),
                                 .trapCalls = {SYS_linkat, SYS_statx},
                                 .onTrap = [&](int, const std::string& path) {
                                   if (!swapped && path == Abs(kOld)) {
                                     swapped = true;
                                     Exchange(base, kOld, kVictim);
                                   } else if (swapped && !removed && path.ends_with(pinned)) {
                                     removed = true;
                                     Check(::unlink((base + "/" + kOld).c_str()) == 0, "unlink");
                                   }
                                   return 0;
                                 }});
    ASSERT_TRUE(removed) << r.out << r.err;
    const Tree after = Snapshot(base);
    EXPECT_EQ(after.count(kNew), 0U) << Describe(after);
    EXPECT_EQ(after.at(kOld), (Node{'f', "victim"})) << Describe(after);
    EXPECT_EQ(after.at(kVictim), (Node{'f', "backup"})) << Describe(after);
    EXPECT_NE(r.err.find("err=another file took its name meanwhile\n"), std::string::npos) << r.err;
    ClearStoreAndJournals();
  }
}

// What a cut-short move left in the private directory goes back as it
// can when the directory is next walked: the program's own placeholder is
// dropped, but a symbolic link of the writer's with the placeholder's
// target is the writer's entry, put back under its name. Two files that
// cannot go back (each link out fails, with errors of its own) stay
// inside, and the directory's move is refused with the first error met.
TEST_F(PrivateDirTest, WhatACutShortMoveLeftGoesBackAndTheFirstErrorStands) {
  const std::string placeholder = "backup-rename placeholder";
  MakeFile(kOld, "backup");
  MakeDir(kPrivate, 01700);
  MakeSymlink(placeholder, kPrivate + "/own");
  MakeSymlink(placeholder, kPrivate + "/writers");
  ASSERT_EQ(::lchown(Abs(kPrivate + "/writers").c_str(), 65534, 65534), 0);
  const std::vector<std::string> kept = {"x", "y"};
  for (const std::string& name : kept) MakeFile(kPrivate + "/" + name, name);
  const std::vector<int> errors = {EIO, ENOSPC};  // in the order the files are met
  std::map<std::string, int> errorOf;
  const RunResult r = RunTool({.tz = "UTC",
                               .failSyscalls = kNoRenameat2,
                               .trapCalls = {SYS_linkat},
                               .onTrap = [&](int, const std::string& path) {
                                 const std::string name = Base(path);
                                 if (path != Abs(kPrivate + "/" + name) ||
                                     std::find(kept.begin(), kept.end(), name) == kept.end()) {
                                   return 0;
                                 }
                                 errorOf.try_emplace(name, errors[errorOf.size()]);
                                 return errorOf.at(name);
                               }});
  ASSERT_EQ(errorOf.size(), 2U) << r.err;
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(r.err, RenameFailureLine(kOld, kNew, "input/output error"));
  const Tree after = Snapshot();
  EXPECT_EQ(after.count("db/own"), 0U) << Describe(after);
  EXPECT_EQ(after.count(kPrivate + "/own"), 0U) << Describe(after);
  ASSERT_EQ(after.count("db/writers"), 1U) << Describe(after);
  EXPECT_EQ(after.at("db/writers"), (Node{'l', placeholder}));
  struct stat st {};
  ASSERT_EQ(::lstat(Abs("db/writers").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534U);
  for (const std::string& name : kept) {
    EXPECT_EQ(after.count(kPrivate + "/" + name), 1U) << Describe(after);
  }
  EXPECT_EQ(after.count(kOld), 1U) << Describe(after);
}

// The trap above at each of many moves in one directory, where the writer
// then makes a directory under the old name, so that no pinned file can go
// back: each stays in the private directory, which all the moves there
// share. The next run puts every one of them back.
TEST_F(PrivateDirTest, ManyFilesKeptByTheMovesOfADirectoryAllGoBack) {
  constexpr int kFiles = 40;
  for (const Store& store : kStores) {
    if (store.bindfs && !HaveFuse()) continue;
    SCOPED_TRACE(store.name);
    const StoreInUse inUse(store);
    const std::string& base = inUse.base();
    std::map<std::string, int> byOld;  // the stage of the writer's trap
    std::map<std::string, std::string> oldOfPin;
    for (int i = 0; i < kFiles; ++i) {
      const std::string n = std::to_string(i);
      const std::string old = "db/b" + n + "-" + std::to_string(1700000000 + i);
      MakeFile(old, "backup " + n);
      MakeFile("db/v" + n, "victim " + n);
      byOld[old] = 0;
      oldOfPin[Abs(kPrivate + "/b" + n + "-" + DateString(1700000000 + i))] = old;
    }
    const std::multiset<std::string> contents = Contents(Snapshot(base));
    const RunResult r = RunTool(
        {.tz = "UTC",
         .failSyscalls = inUse.fail(),
         .trapCalls = {SYS_linkat, SYS_statx},
         .onTrap = [&](int, const std::string& path) {
           const std::string root = std::string(kRoot) + "/";
           if (const auto at = byOld.find(path.substr(path.starts_with(root) ? root.size() : 0));
               at != byOld.end() && at->second == 0) {
             at->second = 1;
             Exchange(base, at->first, "db/v" + at->first.substr(4, at->first.find('-') - 4));
           } else if (const auto pin = oldOfPin.find(path); pin != oldOfPin.end()) {
             int& stage = byOld[pin->second];
             const std::string old = base + "/" + pin->second;
             if (stage == 1) Check(::unlink(old.c_str()) == 0, "unlink");
             if (stage == 2) Check(::mkdir(old.c_str(), 0755) == 0, "mkdir");
             ++stage;
           }
           return 0;
         }});
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    const RunResult again = RunTool({.tz = "UTC", .failSyscalls = inUse.fail()});
    EXPECT_EQ(again.signal, 0) << again.out << again.err;
    ExpectNothingLost(contents, base);
    ClearStoreAndJournals();
  }
}

// bindfs reaches a file by its path in the directory it shows: once the
// writer renames the private directory away there, between two moves of a
// directory, and makes one of its own under the name, the name leads to
// the writer's. A move must not go on through it, where the writer, with
// one exchange at the call that drops a pin, gives the move a file of its
// own to unlink, under its last name.
TEST_F(PrivateDirTest, APrivateDirectoryRenamedAwayBehindBindfsIsNotUsedAgain) {
  if (!HaveFuse()) GTEST_SKIP() << "no /dev/fuse";
  const StoreInUse inUse(kStores[1]);
  const std::string& base = inUse.base();
  const std::string second = "db/b1-1700000001";
  const std::string pin = kPrivate + "/b1-" + DateString(1700000001);
  for (int i = 0; i < 3; ++i) {
    MakeFile("db/b" + std::to_string(i) + "-" + std::to_string(1700000000 + i), "backup");
  }
  MakeFile("db/other", "the writer's");
  const std::multiset<std::string> contents = Contents(Snapshot(base));
  int stage = 0;
  const RunResult r = RunTool({.tz = "UTC",
                               .trapCalls = {SYS_renameat2, SYS_unlinkat},
                               .onTrap = [&](int, const std::string& path) {
                                 if (stage == 0 && path == Abs(second)) {
                                   ++stage;
                                   Rename(base, kPrivate, "db/moved");
                                   const std::string own = base + "/" + kPrivate;
                                   Check(::mkdir(own.c_str(), 0755) == 0, "mkdir");
                                   Check(::chown(own.c_str(), 65534, 65534) == 0, "chown");
                                 } else if (stage == 1 && path == Abs(pin)) {
                                   ++stage;
                                   Exchange(base, pin, "db/other");
                                 }
                                 return 0;
                               }});
  EXPECT_GE(stage, 1) << r.out << r.err;
  EXPECT_EQ(r.signal, 0);
  const Tree after = Snapshot(base);
  const std::multiset<std::string> now = Contents(after);
  for (const std::string& content : contents) {
    EXPECT_TRUE(now.contains(content)) << content << " lost\n" << Describe(after);
  }
  RunCommand({"sh", "-c", std::string("rm -rf ") + kJournalDir + "/*"});
}

}  // namespace
}  // namespace harness
