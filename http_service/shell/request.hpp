// A request as handlers see it: the parsed head and the body stream.
#pragma once

#include <string_view>

#include "http_service/shell/body.hpp"
#include "http_service/core/request_head.hpp"

namespace http_service {

class Request {
 public:
  Request(const RequestHead& head, RequestBody& body) : head_(head), body_(body) {}

  std::string_view method() const { return head_.method; }
  std::string_view target() const { return head_.target; }
  const Url& url() const { return head_.url; }
  Version version() const { return head_.version; }
  const HeaderList& header() const { return head_.fields; }
  const RequestHead& head() const { return head_; }
  RequestBody& body() { return body_; }

 private:
  const RequestHead& head_;
  RequestBody& body_;
};

}  // namespace http_service
