// The header fields a handler sets on its response: canonical names, each
// with its values in the order they were added.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_service {

class ResponseHeaders {
 public:
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  bool empty() const { return fields_.empty(); }
  /// Fields in the order added; names are canonical.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace http_service
