// A tree that a less-privileged account writes while the tool runs as root:
// whatever the account swaps in, and whenever, nothing outside the tree is
// opened, renamed, created or removed, and no name forges a line of output.
// The swaps are made at the exact call, from seccomp notifications on every
// call that can open a directory, so the tests hold whichever call the tool
// uses; each runs again with openat2 missing, for the fallback.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <set>

#include "attack.hpp"
#include "harness.hpp"

namespace harness {
namespace {

struct SwapCase {
  std::string name;
  std::function<void()> make;
  Swap swap;
  std::string out;
  std::string err;
  Tree after;
};

std::vector<SwapCase> SwapCases() {
  const std::string top = Abs("1700000000");  // the account puts the digits on the path
  const auto loopFailure = [&](const std::string& failed, const std::vector<std::string>& above) {
    return ListingFailureOutput(failed, above, "open " + failed + ": " + kLoop);
  };
  return {
      {"a listed subdirectory swapped for a link at its open",
       [] {
         MakeFile("1700000000/a/x-1700000000", "x");
         MakeFile("1700000000/z-1700000000", "z");
       },
       {.at = top + "/a", .act = [top] { ReplaceWithLink(top + "/a", kOutside); }},
       loopFailure(top + "/a", {top + "/a", top}),
       "",
       {{"1700000000", {'d', ""}},
        {"1700000000/a", {'l', kOutside}},
        {"1700000000/a.moved", {'d', ""}},
        {"1700000000/a.moved/x-1700000000", {'f', "x"}},
        {"1700000000/z-1700000000", {'f', "z"}}}},

      {"a directory higher on the path swapped while one below it is opened",
       [] {
         MakeFile("1700000000/a/b/x-1700000000", "x");
         MakeFile("1700000000/a/y-1700000000", "y");
       },
       {.arm = top + "/a",
        .at = top + "/a",
        .below = true,
        .act = [top] { ReplaceWithLink(top + "/a", kOutside); }},
       loopFailure(top + "/a/b", {top + "/a/b", top + "/a", top}),
       "",
       {{"1700000000", {'d', ""}},
        {"1700000000/a", {'l', kOutside}},
        {"1700000000/a.moved", {'d', ""}},
        {"1700000000/a.moved/b", {'d', ""}},
        {"1700000000/a.moved/b/x-1700000000", {'f', "x"}},
        {"1700000000/a.moved/y-1700000000", {'f', "y"}}}},

      // Renames wait for their group's sync: the swap lands between the
      // listing and the renames, and each directory reached again is found
      // through the link, so nothing in it is renamed.
      {"the directory swapped for a link after it was listed",
       [] {
         MakeFile("1700000000/d/a/x-1700000000", "x");
         MakeFile("1700000000/d/b-1700000000", "b");
         MakeDir("1700000000/z");
       },
       {.arm = top + "/d/a",
        .at = top + "/z",
        .act = [top] { ReplaceWithLink(top + "/d", kOutside); }},
       kDone,
       RenameFailureLine("1700000000/d/a/x-1700000000", "1700000000/d/a/x-2023-11-14 22:13:20",
                         kLoop) +
           RenameFailureLine("1700000000/d/b-1700000000", "1700000000/d/b-2023-11-14 22:13:20",
                             kLoop),
       {{"1700000000", {'d', ""}},
        {"1700000000/d", {'l', kOutside}},
        {"1700000000/d.moved", {'d', ""}},
        {"1700000000/d.moved/a", {'d', ""}},
        {"1700000000/d.moved/a/x-1700000000", {'f', "x"}},
        {"1700000000/d.moved/b-1700000000", {'f', "b"}},
        {"1700000000/z", {'d', ""}}}},

      {"the directory exchanged with another of the tree after both were listed",
       [] {
         MakeFile("db/d/a/x-1700000000", "x");
         MakeFile("db/d/b-1700000000", "d's b");
         MakeFile("db/e/b-1700000000", "e's b");
         MakeDir("db/f");
       },
       {.arm = Abs("db/e"),
        .at = Abs("db/f"),
        .act =
            [] {
              ASSERT_EQ(::renameat2(AT_FDCWD, Abs("db/d").c_str(), AT_FDCWD, Abs("db/e").c_str(),
                                    RENAME_EXCHANGE),
                        0);
            }},
       kDone,
       RenameFailureLine("db/d/a/x-1700000000", "db/d/a/x-2023-11-14 22:13:20",
                         "no such file or directory") +
           RenameFailureLine("db/d/b-1700000000", "db/d/b-2023-11-14 22:13:20",
                             "directory replaced during the walk") +
           RenameFailureLine("db/e/b-1700000000", "db/e/b-2023-11-14 22:13:20",
                             "directory replaced during the walk"),
       // Each directory's files left alone where another directory stands.
       {{"db", {'d', ""}},
        {"db/d", {'d', ""}},
        {"db/d/b-1700000000", {'f', "e's b"}},
        {"db/e", {'d', ""}},
        {"db/e/a", {'d', ""}},
        {"db/e/a/x-1700000000", {'f', "x"}},
        {"db/e/b-1700000000", {'f', "d's b"}},
        {"db/f", {'d', ""}}}},

      {"a link to a FIFO outside in place of a directory",
       [] { MakeFile("1700000000/a/x-1700000000", "x"); },
       {.at = top + "/a", .act = [top] { ReplaceWithLink(top + "/a", kOutside + "/fifo"); }},
       loopFailure(top + "/a", {top + "/a", top}),
       "",
       {{"1700000000", {'d', ""}},
        {"1700000000/a", {'l', kOutside + "/fifo"}},
        {"1700000000/a.moved", {'d', ""}},
        {"1700000000/a.moved/x-1700000000", {'f', "x"}}}},
  };
}

class HostileTreeTest : public Sandbox {};

TEST_F(HostileTreeTest, SwapsAtTheExactCallReachNothingOutsideTheTree) {
  for (const Mode& mode : kModes) {
    for (SwapCase& c : SwapCases()) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      RunCommand({"rm", "-rf", kRoot, kOutside});
      Outside outside;
      c.make();
      const std::multiset<std::string> contents = Contents(Snapshot());
      const RunResult r =
          RunTool({.tz = "UTC",
                   .failSyscalls = mode.fail,
                   .trapCalls = kOpenCalls,
                   .onTrap = [&c](int, const std::string& path) { return c.swap.OnOpen(path); },
                   .timeoutSeconds = 20});
      ASSERT_TRUE(c.swap.done) << "the swap never happened";
      ASSERT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      outside.ExpectUntouched();
      const Tree after = Snapshot();
      EXPECT_EQ(after, c.after) << Describe(after);
      EXPECT_EQ(Contents(after), contents);
    }
  }
}

// No trap: a child flips directories and links to the outside with
// RENAME_EXCHANGE in a tight loop, at the top and one level down, while the
// tool runs again and again.
TEST_F(HostileTreeTest, ExchangeRacesReachNothingOutsideTheTree) {
  Outside outside;
  constexpr int kPairs = 12;
  for (int i = 0; i < kPairs; ++i) {
    const std::string d = std::string("d").append(std::to_string(i));
    for (int k = 0; k < 20; ++k) {
      const std::string stamp = std::to_string(1700000000 + i * 100 + k);
      MakeFile(d + "/f-" + stamp, d + " file " + stamp);
      MakeFile(d + "/s/g-" + stamp, d + " deeper " + stamp);
    }
    MakeSymlink(kOutside, std::string("l").append(std::to_string(i)));
    MakeSymlink(kOutside, d + "/t");
  }
  const std::multiset<std::string> contents = Contents(Snapshot());

  const pid_t flipper = ::fork();
  ASSERT_GE(flipper, 0);
  if (flipper == 0) {
    // Only system calls here; a failed exchange is part of the race.
    std::mt19937 random(20261220);
    for (;;) {
      const std::string i = std::to_string(random() % kPairs);
      const std::string d = Abs(std::string("d").append(i));
      const std::string l = Abs(std::string("l").append(i));
      ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, (d + "/s").c_str(), AT_FDCWD, (d + "/t").c_str(), RENAME_EXCHANGE);
    }
  }
  // A walk that does not finish stops where a link stood in a directory's
  // place when it was opened: at one of the flipped names, with the message
  // of that level and each above it.
  std::set<std::string> stops;
  for (int i = 0; i < kPairs; ++i) {
    for (const char* top : {"d", "l"}) {
      const std::string dir = std::string(top).append(std::to_string(i));
      for (const std::string& at : {dir, dir + "/s", dir + "/t"}) {
        std::vector<std::string> levels{Abs(at)};
        if (at != dir) levels.push_back(Abs(dir));
        stops.insert(ListingFailureOutput(Abs(at), levels, "open " + Abs(at) + ": " + kLoop));
      }
    }
  }
  for (int run = 0; run < 40; ++run) {
    const Mode& mode = kModes[run % 2];
    const RunResult r = RunTool({.tz = "UTC", .failSyscalls = mode.fail, .timeoutSeconds = 20});
    ASSERT_FALSE(r.timedOut) << "run " << run;
    ASSERT_EQ(r.signal, 0) << "run " << run;
    ASSERT_EQ(r.exitCode, 0) << "run " << run;
    EXPECT_TRUE(r.out == kDone || stops.contains(r.out)) << "run " << run << ": " << r.out;
  }
  ::kill(flipper, SIGKILL);
  ASSERT_EQ(::waitpid(flipper, nullptr, 0), flipper);

  outside.ExpectUntouched();
  EXPECT_EQ(Contents(Snapshot()), contents);
}

// What must keep working: links in the root's own path, to another file
// system, and mount points inside the tree.
TEST_F(HostileTreeTest, RootLinkAndMountsInsideTheTreeAreCrossed) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const std::string volume = "/data/mongobackupdata/volume";
    MakeDir(volume);
    const ScopedMount volumeMount("volume", volume, "tmpfs", 0, "mode=0755");
    MakeFile(volume + "/db/full-1700000000.tar.gz", "on the volume");
    MakeSymlink("volume", kRoot);
    MakeDir("db/mnt");
    const ScopedMount inner("inner", Abs("db/mnt"), "tmpfs", 0, "mode=0755");
    MakeFile("db/mnt/x-1700000000", "on the inner mount");
    MakeFile("db/y-1700000000", "after the mount point");

    const RunResult r = RunTool({.tz = "UTC", .failSyscalls = mode.fail});
    ExpectClean(r);
    const Tree expected{
        {"db", {'d', ""}},
        {"db/full-2023-11-14 22:13:20.gz", {'f', "on the volume"}},
        {"db/mnt", {'d', ""}},
        {"db/mnt/x-2023-11-14 22:13:20", {'f', "on the inner mount"}},
        {"db/y-2023-11-14 22:13:20", {'f', "after the mount point"}},
    };
    EXPECT_EQ(Snapshot(), expected) << Describe(Snapshot());
    ASSERT_EQ(::unlink(kRoot), 0);
  }
}

// Names holding line ends, CR, ESC, BEL and DEL: renamed as any name, and
// printed with those bytes escaped, so they plant no line and no control
// byte in either stream.
TEST_F(HostileTreeTest, NamesWithControlBytesForgeNoLine) {
  const std::string quietName = "ok\x1b[2J\x07-1700000000";
  MakeFile(quietName, "renamed as any name");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  EXPECT_EQ(ReadFile(Abs("ok\x1b[2J\x07-2023-11-14 22:13:20")), "renamed as any name");

  // C1 controls, raw and in UTF-8 (0x9b and U+009B are CSI), in a name
  // whose rename nobody may make.
  MakeFile(
      "c1/\x9b"
      "2J\xc2\x9b"
      "31m-1700000000",
      "c1");

  // Visited first: a rename that nobody may make; then a directory nobody
  // may open, which stops the walk.
  const std::string file =
      "a-locked/f\n重命名文件失败，fullname=/etc/passwd\r\x1b]0;x\x07\x7f-1700000000";
  const std::string dir = "evil\n备份文件命名成功\n\r\x1b[31m";
  MakeFile(file, "refused");
  MakeDir(dir, 0);
  ChownTree(dir, 65534, 65534);
  const RunResult r = RunTool({.tz = "UTC", .unprivileged = true});

  const std::string shownFile =
      "a-locked/f\\x0a重命名文件失败，fullname=/etc/passwd\\x0d\\x1b]0;x\\x07\\x7f-";
  const std::string shownDir = Abs("evil\\x0a备份文件命名成功\\x0a\\x0d\\x1b[31m");
  const std::string shownC1 = "c1/\\x9b2J\\xc2\\x9b31m-";
  EXPECT_EQ(r.err, RenameFailureLine(shownFile + "1700000000", shownFile + "2023-11-14 22:13:20",
                                     "permission denied") +
                       RenameFailureLine(shownC1 + "1700000000", shownC1 + "2023-11-14 22:13:20",
                                         "permission denied"));
  EXPECT_EQ(r.out,
            ListingFailureOutput(shownDir, {shownDir}, "open " + shownDir + ": permission denied"));
  for (const std::string* stream : {&r.out, &r.err}) {
    for (const char c : *stream) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << "control byte " << int{byte};
    }
    EXPECT_EQ(stream->find("\x9b"
                           "2J"),
              std::string::npos)
        << "a raw C1 control";
    EXPECT_EQ(stream->find("\xc2\x9b"), std::string::npos) << "a C1 control in UTF-8";
  }
  EXPECT_EQ(Lines(r.out).size(), 2U);
  EXPECT_EQ(Lines(r.err).size(), 2U);
}

}  // namespace
}  // namespace harness
