#include "later.hpp"

#include <cstring>
#include <functional>
#include <limits>

#include "lib/record/runs.hpp"
#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"

namespace undo {
namespace {

using backup_rename::Identity;
using backup_rename::JournalReader;
using backup_rename::JournalRename;

// 2^27 bits (16 MiB), eight probes: under one false hit in a million up
// to 2.5 million names (60 nights of 20,000 renames hold 2.4 million), so
// that the listing seldom reads the later journals again for a run. Made
// only once a later run renamed something.
constexpr std::size_t kFilterWords = std::size_t{1} << 21;
constexpr std::size_t kFilterBits = kFilterWords * 64;
constexpr int kProbes = 8;
// What a kept name costs besides its bytes: the map's node, its bucket,
// and the heap's share of each string.
constexpr std::size_t kKeptOverhead = 224;
constexpr std::size_t kUnresolved = std::numeric_limits<std::size_t>::max();

// A name in a directory as the run found it: its device and inode, then
// the name. Directories are told apart by identity, not path, as the undo
// reaches them.
[[nodiscard]] std::string KeyOf(const Identity& directory, std::string_view name) {
  std::string key(sizeof directory.dev + sizeof directory.ino + name.size(), '\0');
  std::memcpy(key.data(), &directory.dev, sizeof directory.dev);
  std::memcpy(key.data() + sizeof directory.dev, &directory.ino, sizeof directory.ino);
  std::memcpy(key.data() + sizeof directory.dev + sizeof directory.ino, name.data(), name.size());
  return key;
}

// The filter's bits for a key: two hashes combined, as many as kProbes,
// up to the first for which each returns false.
template <typename Each>
void ForEachBit(std::string_view key, Each each) {
  const std::uint64_t h1 = std::hash<std::string_view>{}(key);
  std::uint64_t h2 = h1 + 0x9e3779b97f4a7c15ULL;
  h2 = (h2 ^ (h2 >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h2 = (h2 ^ (h2 >> 27)) * 0x94d049bb133111ebULL;
  h2 = (h2 ^ (h2 >> 31)) | 1;
  for (int i = 0; i < kProbes; ++i) {
    if (!each((h1 + static_cast<std::uint64_t>(i) * h2) % kFilterBits)) return;
  }
}

// Hands each rename the journal says was made (a refusal changed nothing)
// to onMade with its directory's identity.
template <typename OnMade>
[[nodiscard]] int ForEachMade(const JournalReader& journal, OnMade onMade) {
  return journal.ForEachRename(false, [&](const JournalRename& rename, const std::string&) {
    if (rename.err == 0) onMade(journal.DirectoryIdentity(rename.directory), rename);
  });
}

[[nodiscard]] int ReadRun(int dirfd, std::string_view id, backup_rename::UniqueFd& fd,
                          JournalReader& journal) {
  if (const int err = backup_rename::OpenJournal(dirfd, id, fd); err != 0) return err;
  return journal.Read(fd.get());
}

}  // namespace

int LaterRuns::Load(int dirfd, std::string_view id, std::string& failed) {
  std::vector<std::string> ids;
  if (const int err = backup_rename::ListRuns(dirfd, ids); err != 0) return err;
  for (const std::string& later : ids) {
    if (!backup_rename::OlderRun(id, later)) break;  // newest first: the rest are older
    if (backup_rename::IsUndone(dirfd, later)) continue;
    backup_rename::UniqueFd fd;
    JournalReader journal;
    int err = ReadRun(dirfd, later, fd, journal);
    // What it recorded past its stop is not known: it may be anything.
    if (err == 0 && journal.end() == backup_rename::JournalEnd::kStopped) {
      err = backup_rename::kJournalStopsEarly;
    }
    if (err == 0) err = Add(later, journal);
    if (err != 0) {
      failed = later;
      return err;
    }
  }
  return 0;
}

int LaterRuns::Add(std::string_view id, const JournalReader& journal) {
  if (!journal.hasHeader()) return 0;  // it renamed nothing
  ids_.emplace_back(id);
  return ForEachMade(journal, [&](const Identity& directory, const JournalRename& r) {
    Note(KeyOf(directory, r.from));
    Note(KeyOf(directory, r.to));
  });
}

bool LaterRuns::MayHold(std::string_view key) const {
  if (filter_.empty()) return false;
  bool all = true;
  ForEachBit(key, [&](std::uint64_t bit) {
    all = ((filter_[bit / 64] >> (bit % 64)) & 1U) != 0;
    return all;
  });
  return all;
}

void LaterRuns::Note(std::string_view key) {
  if (filter_.empty()) filter_.assign(kFilterWords, 0);
  ForEachBit(key, [&](std::uint64_t bit) {
    filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    return true;
  });
}

int LaterRuns::Resolve(int dirfd, const JournalReader& run, std::string_view addAs,
                       std::string& failed) {
  kept_.clear();
  keptBytes_ = 0;
  if (!run.hasHeader()) return 0;
  const bool check = !ids_.empty();
  const bool add = !addAs.empty();
  if (!check && !add) return 0;
  bool beyond = false;
  const int err = ForEachMade(run, [&](const Identity& directory, const JournalRename& r) {
    std::string keys[] = {KeyOf(directory, r.from), KeyOf(directory, r.to)};
    for (std::string& key : keys) {
      if (!check || beyond || !MayHold(key) || kept_.contains(key)) continue;
      keptBytes_ += key.size() + r.from.size() + r.to.size() + kKeptOverhead;
      if (keptBytes_ > kMaxKeptLater) {
        beyond = true;
        continue;
      }
      kept_.emplace(
          key,
          LaterRename{
              .number = r.number, .ino = r.ino, .from = r.from, .to = r.to, .run = kUnresolved});
    }
    // Noted only once both are looked up: a name of the run's own is no
    // later run's. One held by two of its renames may show as a hit,
    // which Match finds in no later run.
    if (add) {
      for (const std::string& key : keys) Note(key);
    }
  });
  if (err != 0) return err;
  if (beyond) return backup_rename::kLaterRunsBeyondBounds;
  if (!kept_.empty()) {
    if (const int matchErr = Match(dirfd, failed); matchErr != 0) return matchErr;
  }
  if (add) ids_.emplace_back(addAs);  // after Match, which reads only those after it
  return 0;
}

int LaterRuns::Match(int dirfd, std::string& failed) {
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    backup_rename::UniqueFd fd;
    JournalReader journal;
    int err = ReadRun(dirfd, ids_[i], fd, journal);
    if (err == 0) {
      err = ForEachMade(journal, [&](const Identity& directory, const JournalRename& r) {
        for (const std::string* name : {&r.from, &r.to}) {
          const auto found = kept_.find(KeyOf(directory, *name));
          if (found == kept_.end() || found->second.run != kUnresolved) continue;
          LaterRename& kept = found->second;
          kept.run = i;  // the newest: later runs are read newest first
          kept.same = r.from == kept.from && r.to == kept.to && r.ino == kept.ino;
        }
      });
    }
    if (err != 0) {
      failed = ids_[i];
      return err;
    }
  }
  std::erase_if(kept_, [](const auto& entry) { return entry.second.run == kUnresolved; });
  return 0;
}

LaterFinding LaterRuns::Find(const Identity& directory, const JournalRename& rename) const {
  if (kept_.empty()) return {};
  const LaterRename* newest = nullptr;
  for (const std::string* name : {&rename.from, &rename.to}) {
    const auto found = kept_.find(KeyOf(directory, *name));
    if (found != kept_.end() && (newest == nullptr || found->second.run < newest->run)) {
      newest = &found->second;
    }
  }
  if (newest == nullptr) return {};
  // A name may be held by two of the run's renames (the old name of one,
  // the new name of another): only the rename kept is known to be the same.
  const bool same = newest->same && newest->number == rename.number;
  return {same ? LaterFinding::kSame : LaterFinding::kRelated, ids_[newest->run]};
}

}  // namespace undo
