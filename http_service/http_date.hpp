// The Date value of responses: IMF-fixdate, always in UTC.
#pragma once

#include <ctime>
#include <string_view>

namespace http_service {

inline constexpr std::size_t kHttpDateLength = 29;

/// Writes `t` as "Sun, 06 Nov 1994 08:49:37 GMT" into `out` (29 bytes).
void formatHttpDate(std::time_t t, char* out);

/// The current time as an IMF-fixdate. The clock is read on every call; the
/// text is formatted again only when the second has changed. The view stays
/// valid on this thread until the next call.
std::string_view currentHttpDate();

}  // namespace http_service
