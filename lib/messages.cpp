/*
 * Builds each message by starting a string from its fixed opening text and appending the variable
 * parts in printed order. Paths and file names go through AppendShown, while error numbers become
 * words through ErrorMessage; error text that arrives ready-made is appended as it stands.
 */
#include "messages.hpp"

#include "errors.hpp"
#include "text.hpp"

namespace backup_rename {

// The operation is copied into a new string first, so appending leaves err untouched.
std::string WalkErrorText(const WalkError& err) {
  std::string text(err.operation);
  text.push_back(' ');
  AppendShown(text, err.path);
  return text.append(": ").append(ErrorMessage(err.err));
}

std::string ListingFailedLine(std::string_view pathname, std::string_view errorText) {
  std::string line(kListingFailedStart);
  AppendShown(line, pathname);
  return line.append(", err=").append(errorText).append(" \n");
}

std::string SubdirectoryFailedText(std::string_view fullname, std::string_view errorText) {
  std::string text(kSubdirectoryFailedStart);
  AppendShown(text, fullname);
  return text.append(", err=").append(errorText);
}

std::string RenameFailedLine(std::string_view fullname, std::string_view renamefile, int err) {
  std::string line(kRenameFailedStart);
  AppendShown(line, fullname);
  line.append(", renamefile=");
  AppendShown(line, renamefile);
  return line.append(", err=").append(ErrorMessage(err)).append("\n");
}

// With more = 3, the count lands between the two fixed parts: "backup-rename: 3 more refused
// renames not shown; the rename journal ".
std::string MoreRefusedLine(std::uint64_t more, std::string_view journalPath) {
  std::string line(kMoreRefusedStart);
  line.append(std::to_string(more)).append(kMoreRefusedEnd).append("; the rename journal ");
  AppendShown(line, journalPath);
  return line.append(" records every one\n");
}

// The closing words hold only if the caller has renamed nothing before this point.
std::string NoJournalLine(std::string_view path, int err) {
  std::string line(kNoJournalStart);
  AppendShown(line, path);
  return line.append(": ").append(ErrorMessage(err)).append("; nothing was renamed\n");
}

// The text promises that renaming ended with the journal's last record, so the caller must stop at
// the first failed write.
std::string JournalStoppedLine(std::string_view path, int err) {
  std::string line(kJournalStoppedStart);
  AppendShown(line, path);
  return line.append(": ")
      .append(ErrorMessage(err))
      .append("; no rename was made after its last record, and every rename made can be undone\n");
}

}  // namespace backup_rename
