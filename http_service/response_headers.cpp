// The handler's response header fields.
#include "http_service/response_headers.hpp"

#include "http_service/headers.hpp"

namespace http_service {

// Dropping the old values first leaves exactly one, at the end of the list: after two add() calls
// for a name, set() keeps only its own value.
void ResponseHeaders::set(std::string_view name, std::string_view value) {
  std::string key = canonicalName(name);
  remove(key);
  fields_.emplace_back(std::move(key), std::string(value));
}

void ResponseHeaders::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(canonicalName(name), std::string(value));
}

void ResponseHeaders::remove(std::string_view name) {
  std::string key = canonicalName(name);
  std::erase_if(fields_, [&](const auto& field) { return field.first == key; });
}

// The name is compared as given, so pass the canonical spelling. The view points into fields_ and
// must not outlive a change to them. A field with an empty value looks absent here; has() tells
// the two apart.
std::string_view ResponseHeaders::get(std::string_view name) const {
  for (const auto& field : fields_)
    if (field.first == name) return field.second;
  return {};
}

bool ResponseHeaders::has(std::string_view name) const {
  for (const auto& field : fields_)
    if (field.first == name) return true;
  return false;
}

}  // namespace http_service
