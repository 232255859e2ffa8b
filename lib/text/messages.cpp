/*
 * Joins the fixed texts of the header with paths and error texts into what is printed. Names pass
 * through AppendShown, which escapes their control bytes, and error numbers through ErrorMessage.
 * An errorText comes in finished and is appended as it stands, so its maker must have escaped the
 * path in it, as WalkErrorText does.
 */
#include "lib/text/messages.hpp"

#include "lib/system/errors.hpp"
#include "lib/text/text.hpp"

namespace backup_rename {

std::string WalkErrorText(std::string_view operation, std::string_view path, int err) {
  std::string text(operation);
  text.push_back(' ');
  AppendShown(text, path);
  return text.append(": ").append(ErrorMessage(err));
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

// Both names are escaped, so a newline in either prints as \x0a and one refused rename stays one
// line.
std::string RenameFailedLine(std::string_view fullname, std::string_view renamefile, int err) {
  std::string line(kRenameFailedStart);
  AppendShown(line, fullname);
  line.append(", renamefile=");
  AppendShown(line, renamefile);
  return line.append(", err=").append(ErrorMessage(err)).append("\n");
}

std::string MoreRefusedLine(std::uint64_t more, std::string_view journalPath) {
  std::string line(kMoreRefusedStart);
  line.append(std::to_string(more)).append(kMoreRefusedEnd).append("; the rename journal ");
  AppendShown(line, journalPath);
  return line.append(" records every one\n");
}

std::string NoJournalLine(std::string_view path, int err) {
  std::string line(kNoJournalStart);
  AppendShown(line, path);
  return line.append(": ").append(ErrorMessage(err)).append("; nothing was renamed\n");
}

std::string JournalStoppedLine(std::string_view path, int err) {
  std::string line(kJournalStoppedStart);
  AppendShown(line, path);
  return line.append(": ")
      .append(ErrorMessage(err))
      .append("; no rename was made after its last record, and every rename made can be undone\n");
}

// An unset TZ and an empty one read differently: an empty value gives "TZ= names no time zone".
std::string NoZoneLine(const std::optional<std::string>& tz, std::string_view rejectedFile,
                       std::string_view why) {
  std::string line(kNoZoneStart);
  if (tz) {
    line.append("=");
    AppendShown(line, *tz);
    line.append(" names no time zone");
  } else {
    line.append(" is unset and /etc/localtime is no time zone");
  }
  // Without a rejected file, why is left out too. It is appended unescaped, so it must not carry a
  // raw file name.
  if (!rejectedFile.empty()) {
    line.append(" (");
    AppendShown(line, rejectedFile);
    line.append(": ").append(why).append(")");
  }
  return line.append(kNoZoneEnd).append("\n");
}

}  // namespace backup_rename
