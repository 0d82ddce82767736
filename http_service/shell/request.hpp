// A request as handlers see it: the parsed head and, when the route reads
// bodies, the whole body.
#pragma once

#include <string_view>

#include "http_service/core/request_head.hpp"

namespace http_service {

class Request {
 public:
  Request(const RequestHead& head, std::string_view body) : head_(head), body_(body) {}

  std::string_view method() const { return head_.method; }
  std::string_view target() const { return head_.target; }
  const Url& url() const { return head_.url; }
  Version version() const { return head_.version; }
  const HeaderList& header() const { return head_.fields; }
  const RequestHead& head() const { return head_; }
  /// The body with its framing removed, read whole before the handler runs
  /// when the route reads bodies (a body that broke off yields what arrived
  /// before the break); empty otherwise. Valid until the response is out.
  std::string_view body() const { return body_; }

 private:
  const RequestHead& head_;
  std::string_view body_;
};

}  // namespace http_service
