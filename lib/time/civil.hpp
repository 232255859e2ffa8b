// Civil date and time text, on the proleptic Gregorian calendar without
// leap seconds, made with <chrono> alone: the C library's time functions
// may read the file that TZ names, which only the zone check may open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace backup_rename {

inline constexpr std::size_t kDateTextSize = 19;  // YYYY-MM-DD hh:mm:ss
using DateText = std::array<char, kDateTextSize>;

// The date and time of a count of seconds since 1970-01-01 00:00:00, as
// "YYYY-MM-DD hh:mm:ss", years 0 to 9999.
[[nodiscard]] DateText CivilDateText(std::int64_t seconds);

}  // namespace backup_rename
