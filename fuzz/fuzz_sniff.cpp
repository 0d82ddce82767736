// Fuzzes sniffContentType: the result is always one of the known types, only
// the first 512 bytes decide it, and it agrees with a plain row-by-row walk of
// the signature table (the library skips rows by the first byte; the walk
// here tries every row in order, so a row skipped wrongly shows up).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "http_service/core/sniff.hpp"

namespace {

using namespace std::string_view_literals;

// Selects both the comparison and the bytes it sees: Html, MaskedSkipWs and Text look at the data
// after its leading white space, while Exact, Masked and Mp4 look at it from byte 0.
enum class Kind { Html, Exact, Masked, MaskedSkipWs, Mp4, Text };

// One table row. Only the two masked kinds read the mask, which must be at least as long as the
// pattern because masked() indexes both with one counter. Where a mask byte is zero the pattern
// byte must be zero too, or the row could not match.
struct Row {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// The table in its order. Adjacent literals keep a hex escape from running
// into the next character.
const Row kRows[] = {
    {Kind::Html, "<!DOCTYPE HTML"sv, {}, kHtml},
    {Kind::Html, "<HTML"sv, {}, kHtml},
    {Kind::Html, "<HEAD"sv, {}, kHtml},
    {Kind::Html, "<SCRIPT"sv, {}, kHtml},
    {Kind::Html, "<IFRAME"sv, {}, kHtml},
    {Kind::Html, "<H1"sv, {}, kHtml},
    {Kind::Html, "<DIV"sv, {}, kHtml},
    {Kind::Html, "<FONT"sv, {}, kHtml},
    {Kind::Html, "<TABLE"sv, {}, kHtml},
    {Kind::Html, "<A"sv, {}, kHtml},
    {Kind::Html, "<STYLE"sv, {}, kHtml},
    {Kind::Html, "<TITLE"sv, {}, kHtml},
    {Kind::Html, "<B"sv, {}, kHtml},
    {Kind::Html, "<BODY"sv, {}, kHtml},
    {Kind::Html, "<BR"sv, {}, kHtml},
    {Kind::Html, "<P"sv, {}, kHtml},
    {Kind::Html, "<!--"sv, {}, kHtml},
    {Kind::MaskedSkipWs, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8"},
    {Kind::Exact, "%PDF-"sv, {}, "application/pdf"},
    {Kind::Exact, "%!PS-Adobe-"sv, {}, "application/postscript"},
    {Kind::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {Kind::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {Kind::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kText},
    {Kind::Exact, "\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {Kind::Exact, "\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {Kind::Exact, "BM"sv, {}, "image/bmp"},
    {Kind::Exact, "GIF87a"sv, {}, "image/gif"},
    {Kind::Exact, "GIF89a"sv, {}, "image/gif"},
    {Kind::Masked, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {Kind::Exact, "\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {Kind::Exact, "\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    {Kind::Masked, ".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
    {Kind::Masked, "FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {Kind::Masked, "ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {Kind::Masked, "OggS\0"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {Kind::Masked, "MThd\0\0\0\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {Kind::Masked, "RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {Kind::Masked, "RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    {Kind::Mp4, {}, {}, "video/mp4"},
    {Kind::Exact, "\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    {Kind::Masked, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {Kind::Exact, "\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {Kind::Exact, "OTTO"sv, {}, "font/otf"},
    {Kind::Exact, "ttcf"sv, {}, "font/collection"},
    {Kind::Exact, "wOFF"sv, {}, "font/woff"},
    {Kind::Exact, "wOF2"sv, {}, "font/woff2"},
    {Kind::Exact, "\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {Kind::Exact, "PK\x03\x04"sv, {}, "application/zip"},
    {Kind::Exact, "Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::Exact, "\0asm"sv, {}, "application/wasm"},
    {Kind::Text, {}, {}, kText},
};
// Adding or removing a row means changing this count as well; it says nothing about the order of
// the rows, which decides the result.
static_assert(std::size(kRows) == 52);

// The cast keeps a byte of 0x80 or above from turning negative where char is signed; mp4() widens
// and shifts these values.
unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Applies the mask to the data only, then compares with the pattern. Bytes under a zero mask may
// hold anything but must exist: FE FF alone is too short for the four-byte utf-16be row and falls
// through to the text row.
bool masked(const Row& r, std::string_view d) {
  if (d.size() < r.pattern.size()) return false;
  for (std::size_t i = 0; i < r.pattern.size(); ++i)
    if ((at(d, i) & at(r.mask, i)) != at(r.pattern, i)) return false;
  return true;
}

// Needs one byte beyond the pattern, since a tag counts only when a space or ">" ends it. "<br>"
// therefore fails the "<B" row on its "r" and matches "<BR" later, and "<html" at the very end of
// the data matches no Html row.
bool html(const Row& r, std::string_view d) {
  if (d.size() < r.pattern.size() + 1) return false;
  for (std::size_t i = 0; i < r.pattern.size(); ++i) {
    unsigned char p = at(r.pattern, i), c = at(d, i);
    // Folds case only where the pattern holds a letter, so "!" and "-" must match exactly.
    if (p >= 'A' && p <= 'Z' && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    if (c != p) return false;
  }
  const char next = d[r.pattern.size()];
  return next == ' ' || next == '>';
}

// Reads a big-endian box size from the first four bytes and looks for a brand starting with "mp4"
// inside that box.
bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  const std::uint32_t box = std::uint32_t{at(d, 0)} << 24 | std::uint32_t{at(d, 1)} << 16 |
                            std::uint32_t{at(d, 2)} << 8 | std::uint32_t{at(d, 3)};
  // The caller has already cut the data to 512 bytes, so a box that claims more than that is
  // refused even if the full body contains it.
  if (box % 4 != 0 || box > d.size() || d.substr(4, 4) != "ftyp") return false;
  for (std::size_t off = 8; off < box; off += 4) {
    // Offset 12 holds the minor version, not a brand. With a box of 24 the loop compares at
    // offsets 8, 16 and 20.
    if (off == 12) continue;
    // Three bytes are compared, so "mp41" and "mp42" both count.
    if (off + 3 <= d.size() && d.substr(off, 3) == "mp4") return true;
  }
  return false;
}

// Rejects control bytes other than tab, LF, FF, CR and ESC; bytes from 0x80 up pass. Empty input
// passes too, so an empty body is text/plain.
bool text(std::string_view d) {
  for (char ch : d) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return false;
  }
  return true;
}

// The first row that matches wins, so the text row has to stay last: it accepts much of what the
// rows above it name more precisely.
std::string_view walkTable(std::string_view data) {
  // The cut comes before the white space is skipped, so that white space uses up part of the
  // window: 512 spaces followed by "<html>" give text/plain.
  data = data.substr(0, 512);
  std::size_t first = 0;
  while (first < data.size() &&
         (data[first] == '\t' || data[first] == '\n' || data[first] == '\f' || data[first] == '\r' ||
          data[first] == ' '))
    ++first;
  const std::string_view fromText = data.substr(first);
  for (const Row& r : kRows) {
    bool hit = false;
    switch (r.kind) {
      case Kind::Html: hit = html(r, fromText); break;
      // Leading white space is not skipped here, so " %PDF-" is not taken for a PDF.
      case Kind::Exact: hit = data.starts_with(r.pattern); break;
      case Kind::Masked: hit = masked(r, data); break;
      case Kind::MaskedSkipWs: hit = masked(r, fromText); break;
      case Kind::Mp4: hit = mp4(data); break;
      case Kind::Text: hit = text(fromText); break;
    }
    if (hit) return r.type;
  }
  // Reached only when the text row failed as well, that is, when a control byte it rejects is
  // present; a single zero byte ends here.
  return "application/octet-stream";
}

// The fallback type has no row in the table, so it is accepted by name.
bool known(std::string_view type) {
  if (type == "application/octet-stream") return true;
  for (const Row& r : kRows)
    if (r.type == type) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view type = http_service::sniffContentType(body);
  FUZZ_CHECK(known(type), "unknown type %.*s", static_cast<int>(type.size()), type.data());

  const std::string_view walked = walkTable(body);
  // Comparing the types, not the rows, means two rows with the same type are interchangeable here,
  // such as the two GIF rows.
  FUZZ_CHECK(type == walked, "sniffed %.*s, the table says %.*s", static_cast<int>(type.size()), type.data(),
             static_cast<int>(walked.size()), walked.data());

  // Only the first 512 bytes count: cutting there, or putting binary bytes
  // after them, changes nothing.
  const std::string_view head = body.substr(0, http_service::kSniffLength);
  // For a body no longer than the limit, head is the whole body and this repeats the first call.
  FUZZ_CHECK(http_service::sniffContentType(head) == type, "bytes after 512 changed the type");
  // A shorter body is left out because the appended bytes would land inside the window and could
  // rightly change the type.
  if (size >= http_service::kSniffLength) {
    std::string longer(head);
    // The explicit length is needed because the literal starts with a zero byte, which would
    // otherwise end it at once; 12 covers its 11 characters and the closing zero.
    longer.append("\0\x01\x02\x80 <html>", 12);
    longer.append(body.substr(head.size()));
    FUZZ_CHECK(http_service::sniffContentType(longer) == type, "appended bytes changed the type");
  }
  return 0;
}
