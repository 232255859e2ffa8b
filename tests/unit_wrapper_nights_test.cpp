// The wrapper over several nights of a store laid out as database backups
// are: full dumps with their checksums, oplog chunks that the rule maps an
// hour at a time to one name, and dump directories; new backups each
// night. The chunks' collisions stand from night to night and warn; a
// fault among them fails the night; so do a zone that is not the night
// before's; a run cut short is said by the next.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"
#include "lib/system/fd.hpp"
#include "unit_wrapper_fixture.hpp"

namespace harness {
namespace {

constexpr std::int64_t kFirstDay = 1700000000;
constexpr std::int64_t kDay = 86400;

// One day of backups: a full dump and its checksum, a dump directory, and
// the oplog in three chunks for each of hours hours. Each hour makes two
// collisions (its chunks 2 and 3 take chunk 1's new name).
void MakeDay(int day, int hours) {
  const std::int64_t start = kFirstDay + day * kDay;
  const std::string stamp = std::to_string(start);
  MakeFile("full-" + stamp + ".tar.gz", "full " + stamp);
  MakeFile("full-" + stamp + ".tar.gz.sha256", "sum " + stamp);
  for (const char* collection : {"users.bson.gz", "users.metadata.json", "orders.bson.gz"}) {
    MakeFile("dump-" + stamp + "/" + collection, collection);
  }
  for (int h = 0; h < hours; ++h) {
    const std::string hour = std::to_string(start + std::int64_t{h} * 3600);
    for (int chunk = 1; chunk <= 3; ++chunk) {
      MakeFile("oplog/oplog-" + hour + "-" + std::to_string(chunk) + ".bson.gz", "chunk");
    }
  }
}

// The lines of a run, by priority (the closing line, without one, at 6).
std::map<int, std::vector<std::string>> ByPriority(const std::string& out) {
  std::map<int, std::vector<std::string>> lines;
  for (const std::string& line : Lines(out)) {
    const bool prefixed = line.size() >= 3 && line[0] == '<' && line[2] == '>';
    lines[prefixed ? line[1] - '0' : 6].push_back(prefixed ? line.substr(3) : line);
  }
  return lines;
}

std::string CollisionsLine(int collisions, int fresh, const std::string& before,
                           const std::string& run) {
  return "backup-rename: " + std::to_string(collisions) +
         " renames refused because the new name is taken, " + std::to_string(fresh) +
         " of them new " +
         (before.empty() ? "(no run before to compare with)" : "since run " + before) +
         "; list them: backup-rename-undo --refused " + run;
}

class UnitWrapperNightsTest : public UnitWrapperTest {};

TEST_F(UnitWrapperNightsTest, CollisionsWarnEachNightAndAFaultAmongThemFails) {
  // 30 days of 20 hours: 1,200 collisions, more than the tool's 1,000 lines.
  for (int day = 0; day < 30; ++day) MakeDay(day, 20);
  int collisions = 1200;
  int fresh = collisions;
  std::string before;
  for (int night = 0; night < 3; ++night) {
    SCOPED_TRACE("night " + std::to_string(night));
    const RunResult r = RunChecked();
    const std::string run = NewestRun();
    ASSERT_NE(run, before);
    EXPECT_EQ(r.exitCode, 0) << r.out.substr(r.out.size() -
                                             std::min<std::size_t>(r.out.size(), 600));
    auto lines = ByPriority(r.out);
    EXPECT_EQ(lines[3], std::vector<std::string>{});
    EXPECT_EQ(lines[4], std::vector<std::string>{CollisionsLine(collisions, fresh, before, run)});
    EXPECT_EQ(lines[5].size(), 1001U);  // the tool's 1,000 lines and its count of the rest
    EXPECT_EQ(lines[6], std::vector<std::string>{kDone.substr(0, kDone.size() - 1)});
    // The next night's backups: a day of 5 hours.
    MakeDay(30 + night, 5);
    collisions += 10;
    fresh = 10;
    before = run;
  }

  // A rename refused for another reason, past the lines the tool shows,
  // whose name holds the words of a collision: the night fails.
  const std::string late = "zz/late, err=file exists-1700000000.gz";
  MakeFile(late, "its directory is read-only tonight");
  const RunResult r =
      RunChecked({.trapCalls = {SYS_renameat2}, .onTrap = [&late](int, const std::string& path) {
                    return path == Abs(late) ? EROFS : 0;
                  }});
  const std::string run = NewestRun();
  EXPECT_EQ(r.exitCode, 1);
  auto lines = ByPriority(r.out);
  ASSERT_EQ(lines[3].size(), 1U) << r.out;
  // The fault by its reason, the command that lists it alone, and the
  // night's taken names.
  EXPECT_EQ(lines[3][0] + "\n",
            NotClean(FaultsPart("1 rename refused", "read-only file system 1", run) + "; " +
                     std::to_string(collisions) + " taken names")
                .substr(3));
  ASSERT_EQ(lines[4].size(), 1002U);  // the tool's lines, at warning, and the collisions'
  EXPECT_EQ(lines[4].back(), CollisionsLine(collisions, fresh, before, run));
  EXPECT_EQ(Snapshot().count(late), 1U);

  // The undo lists that one, and the collisions the night before had too.
  const RunResult listed = RunTool({.args = {"--refused", run}, .binary = BACKUP_RENAME_UNDO});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  const std::vector<std::string> refusals = Lines(listed.out);
  ASSERT_EQ(refusals.size(), static_cast<std::size_t>(collisions) + 2);
  EXPECT_EQ(refusals[refusals.size() - 2],
            Abs(late) + " -> " + Abs("zz/late, err=file exists-2023-11-14 22:13:20.gz") +
                ": read-only file system");
  EXPECT_EQ(refusals.back(), "run " + run + ": " + std::to_string(collisions + 1) +
                                 " renames refused, " + std::to_string(collisions) +
                                 " of them because the new name is taken (" +
                                 std::to_string(fresh) + " new since run " + before + ")");
  // The closing line's command lists the fault alone, counted with the rest.
  const RunResult faults =
      RunTool({.args = {"--refused", "--faults", run}, .binary = BACKUP_RENAME_UNDO});
  EXPECT_EQ(faults.exitCode, 0) << faults.err;
  EXPECT_EQ(Lines(faults.out),
            (std::vector<std::string>{refusals[refusals.size() - 2], refusals.back()}));
  std::size_t again = 0;
  for (const std::string& line : refusals) {
    again += line.ends_with(": file exists (refused by run " + before + " too)") ? 1 : 0;
  }
  EXPECT_EQ(again, static_cast<std::size_t>(collisions - fresh));
}

// A night in another zone than the run before would name other dates: the
// tool is not run, both zones are said, and how to accept the change; a
// night undone does not count as the run before.
TEST_F(UnitWrapperNightsTest, NightInAnotherZoneRenamesNothing) {
  MakeOneStampedFile();
  ASSERT_EQ(RunChecked().exitCode, 0);
  const std::string first = NewestRun();
  MakeFile("db/more-1700003600.tar.gz", "x");
  const std::string refused =
      "the time zone is not the one of run " + first +
      " (TZ=UTC (UTC)); this run's is TZ=America/New_York "
      "(/usr/share/zoneinfo/America/New_York), so backup-rename was not run; where the change is "
      "meant, run the unit once with BACKUP_RENAME_ACCEPT_ZONE=America/New_York (systemctl "
      "set-environment BACKUP_RENAME_ACCEPT_ZONE=America/New_York)";
  const RunResult r = RunChecked({.tz = "America/New_York"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, NotClean(refused));
  EXPECT_EQ(Snapshot().count("db/more-1700003600.tar.gz"), 1U) << "the tool ran";
  // Accepted for another zone than tonight's, it is still refused.
  const auto accepting = [](const std::string& zone) {
    return RunOptions{.tz = "America/New_York",
                      .wrapper = Wrapper({"BACKUP_RENAME_ACCEPT_ZONE=" + zone})};
  };
  EXPECT_EQ(RunTool(accepting("Europe/Berlin")).out, NotClean(refused));
  // Accepted: the night runs, and is clean; the next in that zone too.
  const RunResult accepted = RunTool(accepting("America/New_York"));
  EXPECT_EQ(accepted.exitCode, 0) << accepted.out;
  ExpectClean(accepted);
  const std::string acceptedRun = NewestRun();
  EXPECT_EQ(Snapshot().count("db/more-1700003600.tar.gz"), 0U);
  const RunResult same = RunChecked({.tz = "America/New_York"});
  EXPECT_EQ(same.exitCode, 0) << same.out;
  ExpectClean(same);
  const std::string sameRun = NewestRun();

  // Those nights undone, the run before is the one in UTC again.
  for (const std::string& run : {sameRun, acceptedRun}) {
    ASSERT_EQ(RunTool({.args = {"--apply", run}, .binary = BACKUP_RENAME_UNDO}).exitCode, 0);
  }
  const RunResult back = RunChecked();
  EXPECT_EQ(back.exitCode, 0) << back.out;
  ExpectClean(back);
}

// A run cut short (here its journal's end record lost, as a power cut
// leaves it) is said by the next night at warning, with how to undo it
// where all of it can be undone.
TEST_F(UnitWrapperNightsTest, RunBeforeCutShortIsSaid) {
  MakeOneStampedFile();
  ASSERT_EQ(RunChecked().exitCode, 0);
  const std::string cut = NewestRun();
  const std::string journal = std::string(kJournalDir) + "/" + cut + ".journal";
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  ASSERT_EQ(::truncate(journal.c_str(), st.st_size - 9), 0);  // its end: a frame and a byte
  const RunResult r = RunChecked();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "<4>backup-rename: the run before, " + cut +
                       ", was cut short (its journal has no end); undo it with: "
                       "backup-rename-undo --apply " +
                       cut + "\n" + kDone);
  // Said once: the night after has a finished run before it.
  const RunResult next = RunChecked();
  ExpectClean(next);

  // Where not all of it can go back now (here a new file took an old name),
  // no undo is offered: the line names the command that says what stays.
  MakeFile("db/more-1700000000.gz", "renamed, then cut short");
  ASSERT_EQ(RunChecked().exitCode, 0);
  const std::string partial = NewestRun();
  const std::string partialJournal = std::string(kJournalDir) + "/" + partial + ".journal";
  ASSERT_EQ(::stat(partialJournal.c_str(), &st), 0);
  ASSERT_EQ(::truncate(partialJournal.c_str(), st.st_size - 9), 0);
  MakeFile("db/more-1700000000.gz", "a new file under the old name");
  const RunResult waits = RunChecked();
  EXPECT_EQ(waits.exitCode, 0);
  EXPECT_EQ(Lines(waits.out).front(),
            "<4>backup-rename: the run before, " + partial +
                ", was cut short (its journal has no end); not all of it can be undone now, see "
                "what stays and why with: backup-rename-undo " +
                partial)
      << waits.out;
  EXPECT_EQ(waits.out.find("--apply"), std::string::npos) << waits.out;
}

// A night whose journal cannot be read past one of its records (here a
// byte of its second rename's record changed as it ends, so whole records
// follow the damage: no power cut leaves that) fails, saying so, and is
// never taken for one cut short. The listing says it with status 3; the
// undo takes back what can be read, says what cannot, and never marks the
// run undone; the next night says it of the run before.
TEST_F(UnitWrapperNightsTest, NightWhoseJournalStopsEarlyFails) {
  MakeFile("db/a-1700000000", "a");
  MakeFile("db/b-1700000000", "b");
  int syncs = 0;
  RunOptions options{.trapCalls = {SYS_fdatasync}};
  options.onTrap = [&](int, const std::string& path) {
    // The header's, the group's, then the end's: damage it as it is synced.
    if (path.starts_with(std::string(kJournalDir) + "/") && ++syncs == 3) {
      std::string bytes = ReadFile(path);
      const std::size_t at = bytes.find("b-1700000000");
      Check(at != std::string::npos, "find the record");
      bytes[at] = 'c';
      const backup_rename::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      Check(fd.valid() && ::pwrite(fd.get(), bytes.data() + at, 1, static_cast<off_t>(at)) == 1,
            "damage the record");
    }
    return 0;
  };
  const RunResult night = RunChecked(options);
  const std::string run = NewestRun();
  const std::string past = "the journal cannot be read past record 5";
  EXPECT_EQ(night.exitCode, 1);
  EXPECT_NE(night.out.find("<3>backup-rename: the run was not clean: the run's journal cannot "
                           "be read past record 5 (at byte "),
            std::string::npos)
      << night.out;
  EXPECT_TRUE(night.out.ends_with("(backup-rename-undo lists the runs)\n")) << night.out;
  EXPECT_EQ(night.out.find("cut short"), std::string::npos) << night.out;

  const RunResult list = RunTool({.binary = BACKUP_RENAME_UNDO});
  EXPECT_EQ(list.exitCode, 3);
  EXPECT_NE(list.out.find(", " + past + " (at byte "), std::string::npos) << list.out;
  const RunResult refused = RunTool({.args = {"--refused", run}, .binary = BACKUP_RENAME_UNDO});
  EXPECT_EQ(refused.exitCode, 3);
  EXPECT_NE(refused.out.find(past), std::string::npos) << refused.out;
  const RunResult undo = RunTool({.args = {"--apply", "latest"}, .binary = BACKUP_RENAME_UNDO});
  EXPECT_EQ(undo.exitCode, 3);
  EXPECT_NE(undo.err.find("run " + run + ": " + past), std::string::npos) << undo.err;
  EXPECT_EQ(Snapshot().count("db/a-1700000000"), 1U);
  EXPECT_EQ(Snapshot().count("db/b-2023-11-14 22:13:20"), 1U);
  EXPECT_NE(::access((std::string(kJournalDir) + "/" + run + ".undone").c_str(), F_OK), 0);
  EXPECT_EQ(NewestRun(), run);

  const RunResult next = RunChecked();
  EXPECT_NE(next.out.find("<4>backup-rename: the journal of the run before, " + run +
                          ", cannot be read past record 5; see: backup-rename-undo\n"),
            std::string::npos)
      << next.out;
}

}  // namespace
}  // namespace harness

namespace harness {
namespace {

// The textfile's samples: name (labels included) to value; every metric
// after its # HELP and # TYPE lines, as the text format has them.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::string helped;
  std::string typed;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with("# HELP ")) {
      helped = line.substr(7, line.find(' ', 7) - 7);
    } else if (line.starts_with("# TYPE ")) {
      typed = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_EQ(typed, helped) << line;
      EXPECT_TRUE(line.ends_with(" gauge")) << line;
    } else {
      const std::string name = line.substr(0, line.find(' '));
      EXPECT_EQ(name.substr(0, name.find('{')), typed) << line;
      const std::string value = line.substr(line.find(' ') + 1);
      EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << line;
      samples[name] = value;
    }
  }
  return samples;
}

// Where node exporter's directory is, each night leaves its figures there,
// whole: the last success kept through a night that fails.
TEST_F(UnitWrapperNightsTest, NightsFiguresForNodeExporter) {
  MakeDir(kTextfileDir, 0755);
  const std::string prom = kTextfileDir + "/backup-rename.prom";
  MakeDay(0, 2);
  ASSERT_EQ(RunChecked().exitCode, 0);
  std::map<std::string, std::string> first = Samples(ReadFile(prom));
  const std::string journal = std::string(kJournalDir) + "/" + NewestRun() + ".journal";
  EXPECT_EQ(first["backup_rename_last_run_renamed_files"], "4");  // 2 dumps, oplog chunks 1
  EXPECT_EQ(first["backup_rename_last_run_refused_files{kind=\"collision\"}"], "4");
  EXPECT_EQ(first["backup_rename_last_run_refused_files{kind=\"other\"}"], "0");
  EXPECT_EQ(first["backup_rename_last_run_new_collisions"], "4");
  EXPECT_EQ(first["backup_rename_last_run_walk_stopped"], "0");
  EXPECT_EQ(first["backup_rename_journal_bytes"], std::to_string(ReadFile(journal).size()));
  EXPECT_EQ(first["backup_rename_last_success_timestamp_seconds"],
            first["backup_rename_last_run_timestamp_seconds"]);
  EXPECT_EQ(first.count("backup_rename_last_run_duration_seconds"), 1U);
  EXPECT_EQ(first["backup_rename_last_run_finished"], "1");
  EXPECT_EQ(first.size(), 10U) << ReadFile(prom);

  // A night whose walk stops: figures of its own, the success before kept.
  MakeDir("unreadable");
  ASSERT_EQ(RunChecked({.trapCalls = {SYS_openat2},
                        .onTrap =
                            [](int, const std::string& path) {
                              return path == Abs("unreadable") ? EACCES : 0;
                            }})
                .exitCode,
            1);
  std::map<std::string, std::string> second = Samples(ReadFile(prom));
  EXPECT_EQ(second["backup_rename_last_run_walk_stopped"], "1");
  EXPECT_EQ(second["backup_rename_last_success_timestamp_seconds"],
            first["backup_rename_last_success_timestamp_seconds"]);
  // Only the file itself: the temporary one was renamed onto it.
  EXPECT_EQ(Snapshot(kTextfileDir).size(), 1U) << Describe(Snapshot(kTextfileDir));
}

constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

// What node exporter serves at /metrics on 127.0.0.1:port, once it
// answers; "" when it never does.
std::string Scrape(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const backup_rename::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Check(sock.get() >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::usleep(50000);  // not up yet
      continue;
    }
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n";
    Check(
        ::write(sock.get(), request.data(), request.size()) == static_cast<ssize_t>(request.size()),
        "write");
    std::string response;
    char buf[65536];
    for (ssize_t n; (n = ::read(sock.get(), buf, sizeof buf)) > 0;) {
      response.append(buf, static_cast<std::size_t>(n));
    }
    return response;
  }
  return {};
}

// Debian's node exporter itself, its textfile collector alone, on
// loopback, reads the night's file without an error.
TEST_F(UnitWrapperNightsTest, NodeExporterReadsTheFigures) {
  if (::access(kNodeExporter, X_OK) != 0) GTEST_SKIP() << "no " << kNodeExporter;
  MakeDir(kTextfileDir, 0755);
  MakeDay(0, 1);
  ASSERT_EQ(RunChecked().exitCode, 0);
  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
  const std::string dir = "--collector.textfile.directory=" + kTextfileDir;
  const pid_t pid = ::fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
    ::execl(kNodeExporter, kNodeExporter, "--collector.disable-defaults", "--collector.textfile",
            dir.c_str(), listen.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string metrics = Scrape(port);
  ::kill(pid, SIGTERM);
  Check(::waitpid(pid, nullptr, 0) == pid, "waitpid");
  ASSERT_NE(metrics, "") << "node exporter never answered on port " << port;
  EXPECT_NE(metrics.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nbackup_rename_last_run_refused_files{kind=\"collision\"} 2\n"),
            std::string::npos)
      << metrics;
}

}  // namespace
}  // namespace harness
