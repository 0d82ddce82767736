// The echo handler.
#pragma once

#include "http_service/shell/request.hpp"
#include "http_service/shell/response.hpp"

/// Echoes a POST request's body as the response body and logs it on standard
/// output as "input: " + body + "\n"; does nothing for any other method.
void httpHandler(http_service::ResponseWriter& w, http_service::Request& r);

/// Whether httpHandler reads the request's body: only a POST's.
bool httpHandlerReadsBody(const http_service::Request& r);
