// The Date field past 2038: on a target whose C library has a 32-bit time_t
// (armhf, unless built for 64-bit time) the seconds wrap to 1901.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "http_service/core/http_date.hpp"

namespace {

TEST(PlatformTime, DatesPast2038AreRight) {
  struct Case {
    std::int64_t seconds;
    const char* date;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {INT32_MAX, "Tue, 19 Jan 2038 03:14:07 GMT"},
      {std::int64_t{INT32_MAX} + 1, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {std::int64_t{UINT32_MAX} + 1, "Sun, 07 Feb 2106 06:28:16 GMT"},
  };
  for (const Case& c : cases) {
    const auto t = static_cast<std::time_t>(c.seconds);
    ASSERT_EQ(static_cast<std::int64_t>(t), c.seconds) << "time_t cannot hold " << c.seconds;
    char out[http_service::kHttpDateLength];
    http_service::formatHttpDate(t, out);
    EXPECT_EQ(std::string(out, sizeof out), c.date) << c.seconds;
  }
}

}  // namespace
