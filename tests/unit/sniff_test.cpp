// Unit tests for sniffContentType: every kind of signature, its boundaries, and
// the order in which overlapping signatures are tried.
#include "http_service/core/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace http_service {
namespace {

using namespace std::string_literals;

// A single table pairs input bytes with the content type that sniffContentType must return, and
// two tests walk through it. The first checks each row as it stands; the second takes the rows
// that reach the examined length, cuts them there and appends various tails, which must not change
// the answer. A last test passes views into a larger buffer to show that reading stops at the end
// of the view. Helpers build inputs that need padding or a binary size field.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Also the answer when no signature matches and no binary byte is seen, as for "<span>" or an
// empty input. A UTF-8 byte order mark gives it even with a NUL right behind.
constexpr std::string_view kText = "text/plain; charset=utf-8";
// The answer when no signature matches but a byte such as NUL, 0x0B or 0x1C is among those
// examined.
constexpr std::string_view kBinary = "application/octet-stream";

// The count is unsigned, so a caller that subtracts must not go below zero: eotWithPrefix can take
// a prefix of at most 34 bytes.
std::string repeat(std::size_t n, char c) { return std::string(n, c); }

// A big-endian box size followed by "ftyp" and `rest`.
std::string ftypBox(unsigned size, const std::string& rest) {
  // Braces make a string of exactly four chars, zeros included; 516 becomes 00 00 02 04. The size
  // is not checked against the real length, so rows can claim a box that is too short, too long or
  // not a multiple of 4.
  std::string box{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                  static_cast<char>(size)};
  // Puts the start of rest at offset 8, the major brand. Its bytes 4 to 7 are the minor version at
  // offset 12, and compatible brands begin at its byte 8, offset 16.
  return box + "ftyp" + rest;
}

// 34 bytes of anything, then "LP": the embedded OpenType header.
std::string eotWithPrefix(const std::string& prefix) { return prefix + repeat(34 - prefix.size(), '\0') + "LP"; }

// The s suffix keeps the two zero bytes. Without it the string would end after two bytes, and the
// form type, such as "WEBP", would sit at offset 6 instead of 8.
const std::string kRiffSize = "\x24\x10\x00\x00"s;

struct SniffCase {
  const char* name;
  // A std::string, so that zero bytes can be part of the input. A row with a NUL inside a literal
  // needs the s suffix, or the data ends at that NUL. A hex escape takes in all hex digits that
  // follow, which is why the wasm row splits its literal before "asm".
  std::string data;
  // Refers to a literal or to one of the constants above, so it stays valid for the whole run.
  std::string_view want;
};

// Several rows sit on the edge of the 512 bytes: after 509 spaces the ">" of "<p>" is the last
// byte examined, at index 511, and after 510 it falls outside. Rows matching two signatures fix
// which one wins: icon before EOT, and EOT before TrueType.
const std::vector<SniffCase>& sniffCases() {
  // Built on the first call, when a test runs, so kRiffSize from above is already initialized.
  // Both tests then share the one copy.
  static const std::vector<SniffCase> cases = {
      // Plain text and its limits.
      {"hello", "hello", kText},
      {"json", R"({"name":"x","list":[1,2]})", kText},
      {"form data", "a=1&b=two+words&c=%41", kText},
      {"empty", "", kText},
      {"whitespace only", " \t\r\n\x0c ", kText},
      {"ESC, DEL and high bytes are text", "a\x1b\x7f\xc3\xa9\xff", kText},
      {"NUL", "ab\x00"s, kBinary},
      {"0x0B is not whitespace", "\x0b<p>", kBinary},
      {"0x1C", "ab\x1c", kBinary},
      {"00 01 02", "\x00\x01\x02"s, kBinary},
      {"NUL at 600 of 1000 is not examined", repeat(600, 'a') + '\0' + repeat(399, 'a'), kText},
      {"NUL at 511 is examined", repeat(511, 'a') + '\0' + repeat(10, 'a'), kBinary},

      // HTML tags: case folding, the terminator, leading whitespace.
      {"<html>", "<html><body>x</body></html>", kHtml},
      {"two spaces and <p>", "  <p>hi</p>", kHtml},
      {"<html and LF", "<html\nx", kText},
      {"<html and tab", "<html\tx", kText},
      {"<html with nothing after", "<html", kText},
      {"<HtMl and space", "<HtMl lang=en>", kHtml},
      {"every whitespace byte before the tag", "\t\n\x0c\r <b>", kHtml},
      {"doctype folds both words", "<!doctype html>", kHtml},
      {"<br> is not <b>", "<br>", kHtml},
      {"<h1>", "<h1>t</h1>", kHtml},
      {"<!-- -->", "<!-- c -->", kHtml},
      {"<!---->", "<!---->", kText},
      {"unknown tag", "<span>x</span>", kText},
      {"tag ending the 512 bytes with its terminator", repeat(509, ' ') + "<p>", kHtml},
      {"terminator beyond 512 bytes", repeat(510, ' ') + "<p>", kText},

      // XML: exact case, after whitespace, needs no terminator.
      {"<?xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"<?xml after whitespace", "\r\n  <?xml", "text/xml; charset=utf-8"},
      {"<?XML", "<?XML version", kText},

      // Exact prefixes start at byte 0 only.
      {"%PDF-", "%PDF-1.7\n", "application/pdf"},
      {"two spaces and %PDF-", "  %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},

      // Byte order marks need four bytes.
      {"UTF-16BE", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"UTF-16LE", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"UTF-8 BOM before a NUL", "\xEF\xBB\xBF\x00"s, kText},
      {"FE FF alone", "\xFE\xFF", kText},

      // Images.
      {"icon 1", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"icon 2", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"bmp", "BM\x36\x00"s, "image/bmp"},
      {"GIF87a", "GIF87a\x01\x00"s, "image/gif"},
      {"GIF89a", "GIF89a\x01\x00"s, "image/gif"},
      {"GIF88a", "GIF88a", kText},
      {"webp", "RIFF" + kRiffSize + "WEBPVP8 ", "image/webp"},
      {"png", "\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},

      // Audio and video.
      {"basic audio", ".snd\x00\x00"s, "audio/basic"},
      {"aiff", "FORM" + kRiffSize + "AIFF", "audio/aiff"},
      {"mp3 with tag", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"OggS without the zero", "OggS\x01", kBinary},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"midi with wrong length", "MThd\x00\x00\x00\x07\x00\x01"s, kBinary},
      {"avi", "RIFF" + kRiffSize + "AVI LIST", "video/avi"},
      {"wave", "RIFF" + kRiffSize + "WAVEfmt ", "audio/wave"},
      {"other RIFF", "RIFF" + kRiffSize + "WEBM", kBinary},
      {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},

      // MP4: box size, "ftyp", and a brand at 8 or from 16 within the box.
      {"mp4 compatible brand", ftypBox(24, "isom\x00\x00\x02\x00mp41"s + "iso2"), "video/mp4"},
      {"mp4 major brand", ftypBox(16, "mp42\x00\x00\x00\x00"s), "video/mp4"},
      {"ftyp without mp4 brand", ftypBox(24, "isom\x00\x00\x02\x00iso2avc1"s), kBinary},
      {"mp4 only in the minor version", ftypBox(16, "isommp4\x00"s), kBinary},
      {"mp4 past the box", ftypBox(16, "isom\x00\x00\x00\x00mp41"s), kBinary},
      {"box size not a multiple of 4", ftypBox(22, "isom\x00\x00\x00\x00mp41xx"s), kBinary},
      {"box larger than the data", ftypBox(28, "isom\x00\x00\x00\x00mp41iso2"s), kBinary},
      {"box larger than the 512 examined", ftypBox(516, "isom\x00\x00\x00\x00mp41"s + repeat(600, '\0')), kBinary},
      {"shorter than 12 bytes", ftypBox(8, "mp4"), kBinary},

      // Fonts: EOT needs all 36 bytes, and wins over later rows.
      {"eot", eotWithPrefix(""), "application/vnd.ms-fontobject"},
      {"eot with any first 34 bytes", eotWithPrefix("\xF0\x12 text"), "application/vnd.ms-fontobject"},
      {"eot missing its last byte", eotWithPrefix("").substr(0, 35), kBinary},
      {"eot before ttf", eotWithPrefix("\x00\x01\x00\x00"s), "application/vnd.ms-fontobject"},
      {"icon before eot", eotWithPrefix("\x00\x00\x01\x00"s), "image/x-icon"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x10"s, "font/otf"},
      {"collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},

      // Archives and executables.
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xcf"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"rar with other version", "Rar!\x1A\x07\x02\x00"s, kBinary},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
  };
  return cases;
}

// The string converts to a view with its full length, so zero bytes inside the data are examined
// too.
TEST(Sniff, EveryRow) {
  for (const SniffCase& c : sniffCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniffContentType(c.data), c.want);
  }
}

// Only the first 512 bytes count: whatever follows them cannot change the result.
TEST(Sniff, BytesPast512DoNotMatter) {
  // Each tail but the empty one could change a result if it were read: a NUL would turn text into
  // binary, for example. The s suffix makes the second tail one zero byte instead of an empty
  // string.
  const std::string tails[] = {"", "\x00"s, "<p>", "hello", "\xFF\xD8\xFF"};
  for (const SniffCase& c : sniffCases()) {
    // Shorter rows are skipped because a tail would land inside the examined part and could
    // rightly change the answer. A row of exactly 512 bytes is kept.
    if (c.data.size() < kSniffLength) continue;
    SCOPED_TRACE(c.name);
    // Cuts off what the row itself had past the limit, so the tail starts at the first byte that
    // is not examined. The row with its NUL at 600 becomes 512 letters and must still be text.
    const std::string head = c.data.substr(0, kSniffLength);
    for (const std::string& tail : tails) EXPECT_EQ(sniffContentType(head + tail), c.want);
  }
}

// The view's end is the data's end, even when the bytes after it would match.
TEST(Sniff, StopsAtTheEndOfTheView) {
  // Two signatures in one buffer: "<html>" at 0 to 5 and the icon bytes 00 00 01 00 at 7 to 10.
  // Each check below ends its view at a chosen point within or right after one of them.
  const std::string buffer = "<html> \x00\x00\x01\x00"s;
  // The ">" that would complete the tag is the very next byte in memory, but outside the view.
  EXPECT_EQ(sniffContentType(std::string_view(buffer).substr(0, 5)), kText);
  // One byte more brings the terminator in and the tag matches.
  EXPECT_EQ(sniffContentType(std::string_view(buffer).substr(0, 6)), kHtml);
  // Holds 00 00 01, with the fourth icon byte just past the end. No signature matches, and the
  // zero bytes make it binary.
  EXPECT_EQ(sniffContentType(std::string_view(buffer).substr(7, 3)), kBinary);
}

}  // namespace
}  // namespace http_service
