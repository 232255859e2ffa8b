#include "move_fixture.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "lib/time/civil.hpp"
#include "lib/tree/private_dir.hpp"

namespace harness {

std::string DateString(std::int64_t t) {
  const backup_rename::DateText text = backup_rename::CivilDateText(t);
  return {text.data(), text.size()};
}

bool HaveFuse() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

// The plain store needs no mount, only renameat2 refused. For bindfs the empty mkfs list makes the
// image a directory, and fail_ stays empty.
StoreInUse::StoreInUse(const Store& store, const std::vector<std::string>& bindfsOptions) {
  if (!store.bindfs) {
    base_ = kRoot;
    fail_ = kNoRenameat2;
    return;
  }
  std::vector<std::string> mount = {"bindfs"};
  mount.insert(mount.end(), bindfsOptions.begin(), bindfsOptions.end());
  mount.insert(mount.end(), {"@image", kMountPoint});
  image_.emplace(std::vector<std::string>{}, mount, false);
  base_ = image_->path() + "/storage";
}

// options must still describe the tool's run here, because an undo case runs it first and only
// then switches the arguments and binary.
std::string PrepareMoveCase(const MoveCase& c, RunOptions& options) {
  if (!c.undo) return kOld;
  Check(RunTool(options).out == kDone, "the run before the undo");
  if (c.twoNames) RunCommand({"ln", Abs(kNew), Abs(kOld)});
  options.args = {"--apply", "latest"};
  options.binary = BACKUP_RENAME_UNDO;
  return kNew;
}

void ClearStoreAndJournals(const std::string& root) {
  RunCommand({"sh", "-c",
              std::string("rm -rf '").append(root).append("' ").append(kJournalDir).append("/*")});
}

// RENAME_EXCHANGE is atomic and needs both names to exist.
void Exchange(const std::string& base, const std::string& a, const std::string& b) {
  Check(::renameat2(AT_FDCWD, (base + "/" + a).c_str(), AT_FDCWD, (base + "/" + b).c_str(),
                    RENAME_EXCHANGE) == 0,
        "exchange " + a + " with " + b);
}

// Compares contents, not paths, because an exchange may leave a file under another name; a file
// found under two names passes as well.
void ExpectNothingLost(const std::multiset<std::string>& contents, const std::string& root) {
  const Tree after = Snapshot(root);
  const std::multiset<std::string> now = Contents(after);
  std::string lost;
  for (const std::string& content : contents) {
    if (!now.contains(content)) lost.append(" [").append(content).append("]");
  }
  EXPECT_EQ(lost, "") << "lost, in\n" << Describe(after);
  for (const auto& [path, node] : after) {
    EXPECT_EQ(path.find(backup_rename::kPrivateDirName), std::string::npos) << Describe(after);
  }
}

}  // namespace harness
