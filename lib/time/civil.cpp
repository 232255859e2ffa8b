/*
 * Splits a count of seconds into a day and the time within it, then writes each field at its fixed
 * place in an array without a terminating NUL.
 */
#include "lib/time/civil.hpp"

#include <chrono>

namespace backup_rename {
namespace {

void PutDigits(char* out, unsigned value, int width) {
  // Filled from the right, so 7 at width 2 gives "07".
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

DateText CivilDateText(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds{seconds}};
  // Rounding down keeps the remainder from going negative: -1 gives 1969-12-31 23:59:59.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};

  DateText text;
  char* out = text.data();
  PutDigits(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out[4] = '-';
  PutDigits(out + 5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = '-';
  PutDigits(out + 8, static_cast<unsigned>(ymd.day()), 2);
  out[10] = ' ';
  PutDigits(out + 11, static_cast<unsigned>(hms.hours().count()), 2);
  out[13] = ':';
  PutDigits(out + 14, static_cast<unsigned>(hms.minutes().count()), 2);
  out[16] = ':';
  PutDigits(out + 17, static_cast<unsigned>(hms.seconds().count()), 2);
  return text;
}

}  // namespace backup_rename
