// Content-type sniffing: the signature table and the matchers for its kinds.
#include "http_service/core/sniff.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http_service {
namespace {

using namespace std::string_view_literals;

enum class Kind {
  HtmlTag,       // from the first non-whitespace byte, A-Z fold case, then " " or ">"
  Exact,         // the pattern at byte 0
  Masked,        // (data & mask) == pattern at byte 0
  MaskedSkipWs,  // (data & mask) == pattern at the first non-whitespace byte
  Mp4,           // an ISO base media "ftyp" box naming an mp4 brand
  Text,          // no binary control byte after the leading whitespace
};

struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // Masked kinds only, as long as the pattern
  std::string_view result;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Hex escapes are greedy, so a pattern whose byte after "\x00" is a hex digit
// is split into adjacent literals.
constexpr std::array kSignatures{
    // Markup: HTML tags, then XML.
    Signature{Kind::HtmlTag, "<!DOCTYPE HTML"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<HTML"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<HEAD"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<SCRIPT"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<IFRAME"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<H1"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<DIV"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<FONT"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<TABLE"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<A"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<STYLE"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<TITLE"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<B"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<BODY"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<BR"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<P"sv, {}, kHtml},
    Signature{Kind::HtmlTag, "<!--"sv, {}, kHtml},
    Signature{Kind::MaskedSkipWs, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8"},
    // Documents.
    Signature{Kind::Exact, "%PDF-"sv, {}, "application/pdf"},
    Signature{Kind::Exact, "%!PS-Adobe-"sv, {}, "application/postscript"},
    // Text behind a byte order mark.
    Signature{Kind::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Signature{Kind::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    Signature{Kind::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kText},
    // Images.
    Signature{Kind::Exact, "\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    Signature{Kind::Exact, "\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    Signature{Kind::Exact, "BM"sv, {}, "image/bmp"},
    Signature{Kind::Exact, "GIF87a"sv, {}, "image/gif"},
    Signature{Kind::Exact, "GIF89a"sv, {}, "image/gif"},
    Signature{Kind::Masked, "RIFF" "\x00\x00\x00\x00" "WEBPVP"sv, "\xFF\xFF\xFF\xFF" "\x00\x00\x00\x00" "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Signature{Kind::Exact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    Signature{Kind::Exact, "\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video.
    Signature{Kind::Masked, ".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
    Signature{Kind::Masked, "FORM" "\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF" "\x00\x00\x00\x00" "\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Signature{Kind::Masked, "ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    Signature{Kind::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    Signature{Kind::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    Signature{Kind::Masked, "RIFF" "\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF" "\x00\x00\x00\x00" "\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Signature{Kind::Masked, "RIFF" "\x00\x00\x00\x00" "WAVE"sv, "\xFF\xFF\xFF\xFF" "\x00\x00\x00\x00" "\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    Signature{Kind::Mp4, {}, {}, "video/mp4"},
    Signature{Kind::Exact, "\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    // Fonts: the embedded OpenType header carries its magic "LP" at offset 34.
    Signature{Kind::Masked, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv, "application/vnd.ms-fontobject"},
    Signature{Kind::Exact, "\x00\x01\x00\x00"sv, {}, "font/ttf"},
    Signature{Kind::Exact, "OTTO"sv, {}, "font/otf"},
    Signature{Kind::Exact, "ttcf"sv, {}, "font/collection"},
    Signature{Kind::Exact, "wOFF"sv, {}, "font/woff"},
    Signature{Kind::Exact, "wOF2"sv, {}, "font/woff2"},
    // Archives and executables.
    Signature{Kind::Exact, "\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    Signature{Kind::Exact, "PK\x03\x04"sv, {}, "application/zip"},
    Signature{Kind::Exact, "Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    Signature{Kind::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    Signature{Kind::Exact, "\x00" "asm"sv, {}, "application/wasm"},
    // Anything else that reads as text.
    Signature{Kind::Text, {}, {}, kText},
};

constexpr unsigned char byteAt(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

constexpr bool wellFormed(const Signature& s) {
  switch (s.kind) {
    case Kind::Masked:
      return !s.pattern.empty() && s.mask.size() == s.pattern.size();
    case Kind::MaskedSkipWs:
      // Tried only when the first non-whitespace byte is "<": the pattern must demand it.
      return s.pattern.starts_with('<') && s.mask.size() == s.pattern.size() && byteAt(s.mask, 0) == 0xFF;
    case Kind::HtmlTag:
      // Tried only when the first non-whitespace byte is "<".
      return s.pattern.starts_with('<') && s.mask.empty();
    case Kind::Exact:
      return !s.pattern.empty() && s.mask.empty();
    case Kind::Mp4:
    case Kind::Text:
      return s.pattern.empty() && s.mask.empty();
  }
  return false;
}

constexpr bool tableWellFormed() {
  for (const Signature& s : kSignatures)
    if (!wellFormed(s)) return false;
  return kSignatures.back().kind == Kind::Text;
}

static_assert(kSignatures.size() == 52);
static_assert(tableWellFormed());
static_assert(kSignatures[40].pattern.size() == 36);  // the embedded OpenType row

// A set of rows of kSignatures: bit i stands for row i.
using RowSet = std::uint64_t;
static_assert(kSignatures.size() <= 64);

constexpr RowSet rowsWhere(bool (*keep)(const Signature&)) {
  RowSet rows = 0;
  for (std::size_t i = 0; i < kSignatures.size(); ++i)
    if (keep(kSignatures[i])) rows |= RowSet{1} << i;
  return rows;
}

// Rows anchored at the first non-whitespace byte, all starting with "<".
constexpr RowSet kMarkupRows =
    rowsWhere([](const Signature& s) { return s.kind == Kind::HtmlTag || s.kind == Kind::MaskedSkipWs; });

// Rows that no single byte rules out.
constexpr RowSet kUnanchoredRows =
    rowsWhere([](const Signature& s) { return s.kind == Kind::Mp4 || s.kind == Kind::Text; });

// For each value of byte 0: the unanchored rows, plus the rows anchored at
// byte 0 whose first pattern byte that value can match.
constexpr std::array<RowSet, 256> kRowsByFirstByte = [] {
  std::array<RowSet, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    table[b] = kUnanchoredRows;
    for (std::size_t i = 0; i < kSignatures.size(); ++i) {
      const Signature& s = kSignatures[i];
      bool possible = (s.kind == Kind::Exact && byteAt(s.pattern, 0) == b) ||
                      (s.kind == Kind::Masked && (b & byteAt(s.mask, 0)) == byteAt(s.pattern, 0));
      if (possible) table[b] |= RowSet{1} << i;
    }
  }
  return table;
}();

constexpr bool isSniffSpace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Control bytes that mark data as binary: 0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F.
// Tab, LF, FF, CR and ESC are text, as is every byte from 0x20 up.
constexpr bool isBinaryControl(unsigned char c) {
  return c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D && c != 0x1B;
}

bool matchHtmlTag(std::string_view pattern, std::string_view data) {
  // The byte after the tag must be there too, and end the tag name.
  if (data.size() <= pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char p = byteAt(pattern, i);
    unsigned char d = byteAt(data, i);
    if (p >= 'A' && p <= 'Z') d &= 0xDF;  // fold a-z onto A-Z; no other byte folds onto a capital
    if (d != p) return false;
  }
  unsigned char next = byteAt(data, pattern.size());
  return next == ' ' || next == '>';
}

bool matchMasked(std::string_view pattern, std::string_view mask, std::string_view data) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if ((byteAt(data, i) & byteAt(mask, i)) != byteAt(pattern, i)) return false;
  return true;
}

bool matchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = (std::uint32_t{byteAt(data, 0)} << 24) | (std::uint32_t{byteAt(data, 1)} << 16) |
                          (std::uint32_t{byteAt(data, 2)} << 8) | std::uint32_t{byteAt(data, 3)};
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // The major brand sits at 8 and the minor version at 12; compatible brands follow from 16.
  for (std::uint32_t offset = 8; offset + 3 <= boxSize; offset += 4) {
    if (offset == 12) continue;
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

// isBinaryControl for every byte value, for the bytes tested one at a time.
constexpr std::array<bool, 256> kBinaryControl = [] {
  std::array<bool, 256> table{};
  for (unsigned b = 0; b < 256; ++b) table[b] = isBinaryControl(static_cast<unsigned char>(b));
  return table;
}();

bool isText(std::string_view data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  // Fixed-size blocks without an early exit inside let the compiler test many
  // bytes per instruction; text bodies are scanned whole, so this is the hot loop.
  constexpr std::size_t kBlock = 32;
  for (; i + kBlock <= data.size(); i += kBlock) {
    unsigned char binary = 0;
    for (std::size_t k = 0; k < kBlock; ++k) binary |= isBinaryControl(bytes[i + k]);
    if (binary != 0) return false;
  }
  for (; i < data.size(); ++i)
    if (kBinaryControl[bytes[i]]) return false;
  return true;
}

bool matches(const Signature& s, std::string_view data, std::string_view fromText) {
  switch (s.kind) {
    case Kind::HtmlTag:
      return matchHtmlTag(s.pattern, fromText);
    case Kind::Exact:
      return data.starts_with(s.pattern);
    case Kind::Masked:
      return matchMasked(s.pattern, s.mask, data);
    case Kind::MaskedSkipWs:
      return matchMasked(s.pattern, s.mask, fromText);
    case Kind::Mp4:
      return matchMp4(data);
    case Kind::Text:
      return isText(fromText);
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  std::size_t first = 0;
  while (first < data.size() && isSniffSpace(byteAt(data, first))) ++first;
  const std::string_view fromText = data.substr(first);

  // Only the rows that the first bytes leave possible are tried; taking them in
  // bit order keeps the table's order, so the first match is the table's.
  RowSet rows = data.empty() ? kUnanchoredRows : kRowsByFirstByte[byteAt(data, 0)];
  if (fromText.starts_with('<')) rows |= kMarkupRows;
  while (rows != 0) {
    const Signature& s = kSignatures[std::countr_zero(rows)];
    rows &= rows - 1;
    if (matches(s, data, fromText)) return s.result;
  }
  return kOctetStream;
}

}  // namespace http_service
