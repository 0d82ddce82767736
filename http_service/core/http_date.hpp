// The Date value of responses: IMF-fixdate, always in UTC.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace http_service {

inline constexpr std::size_t kHttpDateLength = 29;

/// Writes `t` as "Sun, 06 Nov 1994 08:49:37 GMT" into `out` (29 bytes).
void formatHttpDate(std::time_t t, char* out);

}  // namespace http_service
