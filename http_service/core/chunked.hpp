// The chunked transfer-coding decoder for request bodies: size lines, chunk
// data, the CRLF after each chunk and the trailer. Pure and resumable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http_service {

/// The read buffer's size: a size line must be shorter, and the trailer must
/// end within this many bytes.
inline constexpr std::size_t kChunkedWindow = 4096;

enum class ChunkedStatus {
  Ok,        // progress made or more input needed; see DecodeStep
  End,       // the last chunk and the trailer (or the final CRLF) were consumed
  Failed,    // malformed framing; sticky
};

struct DecodeStep {
  ChunkedStatus status = ChunkedStatus::Ok;
  std::size_t consumed = 0;   // bytes of `in` used up
  std::size_t produced = 0;   // data bytes copied to `out`
  bool needMore = false;      // with Ok: nothing more can be done without more input
};

/// Decodes a chunked body. The caller passes the bytes it has buffered
/// (`in`) and where data should go (`out`); the decoder copies chunk data
/// into `out`, never more than out.size(), and reports what it consumed.
/// Bytes after the end of the body are left unconsumed.
///
/// Rules: a size line ends with LF and must be shorter than 4096 bytes
/// counting its LF; trailing spaces, tabs, CR and LF are removed, then the
/// line is cut at the first ";"; what remains must be 0 to 16 hex digits
/// (empty means 0). After each chunk's data exactly "\r\n" must follow. After
/// the size-0 line either "\r\n" ends the body, or trailer fields follow,
/// which must end with "\r\n\r\n" within 4096 bytes of the trailer's start
/// and are parsed as header field lines. After a failure every call fails.
///
/// `atEof` says that no byte will follow `in`: a size line, CRLF or trailer
/// cut short by it fails.
class ChunkedDecoder {
 public:
  DecodeStep decode(std::string_view in, char* out, std::size_t outSize, bool atEof);

  /// In the middle of a chunk's data: how many data bytes are still due, so
  /// the caller may read them straight from the socket into its own buffer
  /// and report them with dataRead(). Zero otherwise.
  std::uint64_t dataRemaining() const;
  void dataRead(std::size_t n);

  bool failed() const;
  bool ended() const;

 private:
  enum class State { Size, Data, DataCrLf, TrailerStart, Trailer, Done, Failed };
  State state_ = State::Size;
  std::uint64_t bytesLeft_ = 0;
};

}  // namespace http_service
