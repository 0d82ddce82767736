// The bytes of the requests tests send and of the responses they expect:
// requests built from their bodies, echoes with the Date masked (as
// maskDate() leaves them), and the body read back out of an echo.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

inline const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
inline const std::string kEmpty200 = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n";
/// The width of a Date value (an IMF-fixdate): a response on the wire is
/// this much longer, less the 4 bytes of "DATE", than its masked form.
inline constexpr std::size_t kDateWidth = 29;
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kOctetStream = "application/octet-stream";

/// Bytes a request head may take from the socket, and the refusal of a head
/// that has not ended by then.
inline constexpr std::size_t kHeadAllowance = 1'048'576 + 4'096;
inline const std::string kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

/// A head of exactly `size` bytes: `prefix`, then a padding field, then the
/// empty line.
std::string headOfSize(std::string_view prefix, std::size_t size);

/// A POST to /echo with `body` framed by its declared length; `extra`
/// (whole field lines) comes before the Content-Length line.
std::string post(std::string_view body, std::string_view extra = "", std::string_view version = "HTTP/1.1");

/// A POST to /echo framed by chunked coding: the head with `extra` (whole
/// field lines), then `chunks` as they are, the last chunk and any trailer
/// included.
std::string chunkedPost(std::string_view chunks, std::string_view extra = "");
/// Appends one chunk holding `data` to `chunks`: its size in hexadecimal
/// (capital digits when `upper`), the data and the line end.
void appendChunk(std::string& chunks, std::string_view data, bool upper = false);
/// `body` in chunks of `size` bytes (the last one shorter), then the last
/// chunk; for chunkedPost().
std::string inChunks(std::string_view body, std::size_t size);

/// The echo of `body` on HTTP/1.1 as the service frames it, Date masked: a
/// declared length up to 2048 bytes, one chunk beyond; `type` as sniffed
/// from the body; optionally announcing the close.
std::string echoed(std::string_view body, bool close = false, std::string_view type = kTextPlain);

/// The body of an echo: a 200 on HTTP/1.1 framed by a declared length or by
/// chunked coding, whole and with nothing after it; nullopt for anything
/// else.
std::optional<std::string> echoedBody(std::string_view response);

}  // namespace test_support
