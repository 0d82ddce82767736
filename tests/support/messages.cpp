// Requests and the responses they expect.
#include "support/messages.hpp"

#include <cstdio>

namespace test_support {

namespace {
std::string hex(std::size_t n, bool upper = false) {
  // A 64-bit size needs at most 16 digits and the terminating null.
  char digits[24];
  std::snprintf(digits, sizeof digits, upper ? "%zX" : "%zx", n);
  return digits;
}
}  // namespace

std::string headOfSize(std::string_view prefix, std::size_t size) {
  std::string head(prefix);
  head += "X-Pad: ";
  // The 4 bytes are the two line ends added below: a 27-byte prefix and a size of 100 leave 100 -
  // 34 - 4 = 62 letters. `size` must be at least the prefix plus 11, or the unsigned subtraction
  // wraps.
  head += std::string(size - head.size() - 4, 'p');
  head += "\r\n\r\n";
  return head;
}

std::string post(std::string_view body, std::string_view extra, std::string_view version) {
  std::string r = "POST /echo ";
  r += version;
  r += "\r\nHost: a\r\n";
  r += extra;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

std::string chunkedPost(std::string_view chunks, std::string_view extra) {
  std::string r = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n";
  r += extra;
  r += "\r\n";
  r += chunks;
  return r;
}

// Empty `data` would write "0" and two line ends, which a reader takes for the last chunk.
void appendChunk(std::string& chunks, std::string_view data, bool upper) {
  chunks += hex(data.size(), upper) + "\r\n";
  chunks += data;
  chunks += "\r\n";
}

std::string inChunks(std::string_view body, std::size_t size) {
  std::string chunks;
  // `size` must not be 0, or `i` never advances. Ten bytes by 4 give chunks of 4, 4 and 2; an
  // empty body gives the last chunk alone.
  for (std::size_t i = 0; i < body.size(); i += size) appendChunk(chunks, body.substr(i, size));
  return chunks + "0\r\n\r\n";
}

std::string echoed(std::string_view body, bool close, std::string_view type) {
  // The automatic lines in the order the service writes them.
  const bool chunked = body.size() > 2048;
  std::string r = "HTTP/1.1 200 OK\r\nDate: DATE\r\n";
  if (!chunked) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) r += "Content-Type: " + std::string(type) + "\r\n";
  if (close) r += "Connection: close\r\n";
  if (chunked) r += "Transfer-Encoding: chunked\r\n";
  r += "\r\n";
  if (!chunked) return r += body;
  // A 3000-byte body is announced as "bb8".
  r += hex(body.size()) + "\r\n";
  r += body;
  return r += "\r\n0\r\n\r\n";
}

std::optional<std::string> echoedBody(std::string_view response) {
  std::size_t headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string_view::npos || !response.starts_with("HTTP/1.1 200 OK\r\n")) return std::nullopt;
  // Keeps the line end of the last field, so that the search for the chunked line below also
  // matches when that line comes last.
  std::string head(response.substr(0, headEnd + 2));
  std::size_t pos = headEnd + 4;
  if (std::size_t cl = head.find("\r\nContent-Length: "); cl != std::string::npos) {
    std::size_t length = std::stoul(head.substr(cl + 18));
    // Equality refuses a body cut short as well as bytes after it.
    if (response.size() != pos + length) return std::nullopt;
    return std::string(response.substr(pos));
  }
  if (head.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) return std::nullopt;
  std::string body;
  for (;;) {
    std::size_t eol = response.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t n = std::stoul(std::string(response.substr(pos, eol - pos)), nullptr, 16);
    pos = eol + 2;
    // Only the final empty line may follow the zero size, so trailers or a second response give
    // nullopt.
    if (n == 0) return response.substr(pos) == "\r\n" ? std::optional(body) : std::nullopt;
    // The length is checked first because compare() throws when its position lies past the end.
    if (response.size() < pos + n + 2 || response.compare(pos + n, 2, "\r\n") != 0) return std::nullopt;
    body.append(response, pos, n);
    pos += n + 2;
  }
}

}  // namespace test_support
