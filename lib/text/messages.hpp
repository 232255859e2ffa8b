// The fixed texts that backup-rename prints, and the lines made of them.
// The unit's wrapper and the unit check are made from these texts at build
// time; the tests keep their own copy, so that a change here shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// TZ asked for a zone and named no file the zone check takes: one line,
// before the walk, that starts and ends so (NoZoneLine).
inline constexpr std::string_view kNoZoneStart = "backup-rename: TZ";
inline constexpr std::string_view kNoZoneEnd = "; the dates are UTC";

// Whether a night was clean, as the unit's wrapper judges it and the
// preview foretells it (JudgeNight, lib/record/night.hpp): status 0,
// standard output exactly the closing line, and nothing on standard error
// but refused renames whose new name was taken (collisions, as the run's
// journal counts them: a standing condition of the store's naming, said at
// warning, not a fault of the night). Otherwise one line says what
// happened: this start, then the parts that apply, in this order, joined
// by "; ".
inline constexpr std::string_view kNotCleanStart = "backup-rename: the run was not clean: ";
// The part where the run before used another zone (ZoneRefusal,
// lib/record/night.hpp, before the tool runs; JudgeNight after it).
inline constexpr std::string_view kZoneChangedWhat = "the time zone is not the one of run ";
inline constexpr std::string_view kZoneWhat = "the time zone is not valid, so the dates are UTC";
inline constexpr std::string_view kStoppedAtWhat = "the walk stopped at ";
inline constexpr std::string_view kUnfinishedWhat = "the walk did not finish";
inline constexpr std::string_view kOneRefusedWhat = "1 rename refused";
inline constexpr std::string_view kRefusedWhatEnd = " renames refused";
inline constexpr std::string_view kNoJournalWhat = "no rename journal, so nothing was renamed";
inline constexpr std::string_view kJournalStoppedWhat = "rename journal could not be written";
inline constexpr std::string_view kNoStatusWhat = "no exit status";
inline constexpr std::string_view kSignalWhat = "ended by signal ";
inline constexpr std::string_view kStatusWhat = "exit status ";
inline constexpr std::string_view kNotAloneWhat = "its output was not the closing line alone";
// The bytes of each stream the wrapper keeps (its kept_bytes): the walk's
// stop is read from the kept part of standard output.
inline constexpr std::size_t kWrapperKeptBytes = 4194304;

// The walk's error (WalkError, lib/tree/listing.hpp) as it is printed: its
// operation word, its path and the error's text ("open /a/b: permission
// denied").
[[nodiscard]] std::string WalkErrorText(std::string_view operation, std::string_view path, int err);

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
// TZ (nothing: unset) asked for a zone and named no file the check takes;
// rejectedFile is the first that was there and was rejected, for why
// (both empty when none was there).
[[nodiscard]] std::string NoZoneLine(const std::optional<std::string>& tz,
                                     std::string_view rejectedFile, std::string_view why);

}  // namespace backup_rename
