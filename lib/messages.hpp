// The fixed texts that backup-rename prints, and the lines made of them.
// The unit's wrapper and the unit check are made from these texts at build
// time; the tests keep their own copy, so that a change here shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "listing.hpp"

namespace backup_rename {

// The closing line of a run whose walk reached its end.
inline constexpr std::string_view kDoneMessage = "备份文件命名成功";
// The level whose directory could not be listed: "，" is full-width, and a
// blank stands before the line end.
inline constexpr std::string_view kListingFailedStart = "读取文件目录失败，pathname=";
// Each level above it, on the way out: an ASCII "," and no line end.
inline constexpr std::string_view kSubdirectoryFailedStart = "读取文件目录失败,fullname=";
inline constexpr std::string_view kRenameFailedStart = "重命名文件失败，fullname=";
// The lines on standard error that are this tool's own.
inline constexpr std::string_view kMoreRefusedStart = "backup-rename: ";
inline constexpr std::string_view kMoreRefusedEnd = " more refused renames not shown";
inline constexpr std::string_view kNoJournalStart = "backup-rename: no rename journal: ";
inline constexpr std::string_view kJournalStoppedStart =
    "backup-rename: the rename journal cannot be written: ";

// The walk's error as it is printed: an operation word, a path and the
// error's text ("open /a/b: permission denied").
[[nodiscard]] std::string WalkErrorText(const WalkError& err);

[[nodiscard]] std::string ListingFailedLine(std::string_view pathname, std::string_view errorText);
[[nodiscard]] std::string SubdirectoryFailedText(std::string_view fullname,
                                                 std::string_view errorText);
[[nodiscard]] std::string RenameFailedLine(std::string_view fullname, std::string_view renamefile,
                                           int err);
// After the first refused renames, the count of the rest, which the
// journal at journalPath records (a run renames only with a journal).
[[nodiscard]] std::string MoreRefusedLine(std::uint64_t more, std::string_view journalPath);
// The journal could not be made: nothing is renamed.
[[nodiscard]] std::string NoJournalLine(std::string_view path, int err);
// The journal could not be written part-way: renaming stopped.
[[nodiscard]] std::string JournalStoppedLine(std::string_view path, int err);

}  // namespace backup_rename
