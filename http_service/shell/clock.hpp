// The clock the shell reads for responses: the Date value, taken now.
#pragma once

#include <string_view>

namespace http_service {

/// The current time as an IMF-fixdate. The clock is read on every call; the
/// text is formatted again only when the second has changed. The view stays
/// valid on this thread until the next call.
std::string_view currentHttpDate();

}  // namespace http_service
