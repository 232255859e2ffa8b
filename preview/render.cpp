#include "render.hpp"

#include <algorithm>
#include <cstdio>

#include "lib/store.hpp"
#include "lib/text.hpp"

namespace preview {
namespace {

std::size_t CountLines(const std::string& text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

void Section(const std::string& title, const std::string& body) {
  Print("== " + title + "\n" + body);
  if (!body.empty() && body.back() != '\n') Print("\n");
}

}  // namespace

void Print(const std::string& text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
}

void Render(const std::vector<RenameCall>& calls, const ToolRun& run, const Counts& counts) {
  const std::string root(backup_rename::kBackupRoot);
  std::string renames;
  std::size_t renamed = 0;
  for (const RenameCall& call : calls) {
    if (call.err != 0) continue;
    backup_rename::AppendShown(renames, backup_rename::FullPath(call.dir, call.from));
    renames += " -> ";
    backup_rename::AppendShown(renames, backup_rename::FullPath(call.dir, call.to));
    renames += "\n";
    ++renamed;
  }
  const std::size_t refused = CountLines(run.err);

  Section("renames tonight's run would make (old -> new)", renames);
  Section("refused renames, with their reasons", run.err);
  Section("backup-rename's standard output", run.out);
  Section("backup-rename's standard error", run.err);
  std::string summary;
  if (counts.seen) {
    summary += "files in the store: " + std::to_string(*counts.seen) + "\n";
  } else {
    summary += "no store: " + root +
               " is missing or no directory, so nothing would be renamed (the tool's output says "
               "why)\n";
  }
  summary += "renamed: " + std::to_string(renamed) + "\n";
  summary += "refused: " + std::to_string(refused) + "\n";
  if (counts.seen) {
    summary +=
        "left alone: " + std::to_string(*counts.seen - std::min(*counts.seen, renamed + refused)) +
        "\n";
  }
  summary += "exit status of backup-rename: " + std::to_string(run.status) + "\n";
  summary += "file data copied into the overlay: " +
             (counts.copiedBytes ? std::to_string(*counts.copiedBytes) + " bytes\n"
                                 : std::string("could not be measured\n"));
  Section("summary", summary);
}

}  // namespace preview
