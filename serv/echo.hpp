// The echo handler.
#pragma once

#include <asio/awaitable.hpp>

#include "http_service/shell/request.hpp"
#include "http_service/shell/response.hpp"

/// Echoes a POST request's body as the response body and logs it on standard
/// output as "input: " + body + "\n"; does nothing for any other method.
asio::awaitable<void> httpHandler(http_service::ResponseWriter& w, http_service::Request& r);

/// httpHandler's synchronous form, for a request whose body is all in
/// memory: false when standard output may make the log line wait.
bool httpHandlerNow(http_service::ResponseWriter& w, http_service::Request& r);
