// Content-type sniffing: the type of a response body from its first bytes.
#pragma once

#include <string_view>

namespace http_service {

/// Bytes of the body that sniffing examines.
inline constexpr std::size_t kSniffLength = 512;

/// Returns the content type for a body starting with `data`; only the first
/// 512 bytes are examined. Always one of the signature table's results or
/// "application/octet-stream". The view refers to static storage.
std::string_view sniffContentType(std::string_view data);

}  // namespace http_service
