// IMF-fixdate formatting for the Date field.
#include "http_service/core/http_date.hpp"


#include <cstring>

namespace http_service {

namespace {
// Three bytes per name, Sunday first as in tm_wday: Friday, day 5, starts at byte 15.
constexpr char kWeekdays[] = "SunMonTueWedThuFriSat";
constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Holds for 0 to 99 only; 6 gives "06", which keeps every later offset fixed.
void put2(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}
}  // namespace

void formatHttpDate(std::time_t t, char* out) {
  struct tm tm;
  gmtime_r(&t, &tm);
  std::memcpy(out, kWeekdays + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  put2(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  int year = tm.tm_year + 1900;
  // 1994 is written as 19, then 94.
  put2(out + 12, (year / 100) % 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, tm.tm_hour);
  out[19] = ':';
  put2(out + 20, tm.tm_min);
  out[22] = ':';
  put2(out + 23, tm.tm_sec);
  // Fills bytes 25 to 28; no terminating null is written, so callers must use the fixed length.
  std::memcpy(out + 25, " GMT", 4);
}

}  // namespace http_service
