// The handler's response header fields.
#include "http_service/core/response_headers.hpp"

#include "http_service/core/headers.hpp"

namespace http_service {

void ResponseHeaders::set(std::string_view name, std::string_view value) {
  std::string key = canonicalName(name);
  // Dropping every earlier value first leaves the name with exactly one field, now last in order.
  remove(key);
  fields_.emplace_back(std::move(key), std::string(value));
}

void ResponseHeaders::add(std::string_view name, std::string_view value) {
  // Existing fields of the same name stay, so each added value goes out as its own line.
  fields_.emplace_back(canonicalName(name), std::string(value));
}

void ResponseHeaders::remove(std::string_view name) {
  std::string key = canonicalName(name);
  // Byte comparison is enough because stored names are already canonical; an absent name changes
  // nothing.
  std::erase_if(fields_, [&](const auto& field) { return field.first == key; });
}

}  // namespace http_service
