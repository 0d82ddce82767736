// Micro-benchmarks of the pure core: request head parsing, chunked decoding,
// content-type sniffing, path cleaning, and the pieces a response header is
// made of (the Date value, handler header fields, the sniffed type).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http_service/core/chunked.hpp"
#include "http_service/core/headers.hpp"
#include "http_service/core/http_date.hpp"
#include "http_service/shell/clock.hpp"
#include "http_service/core/path.hpp"
#include "http_service/core/request_head.hpp"
#include "http_service/shell/response.hpp"
#include "http_service/core/sniff.hpp"

namespace http_service {
namespace {

// Request heads ---------------------------------------------------------------

// What the load generator sends in the end-to-end scenarios.
constexpr std::string_view kGetHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n";
constexpr std::string_view kPostHead =
    "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:8081\r\nContent-Length: 13\r\n\r\n";
// A browser-sized head: a dozen fields, about 600 bytes.
constexpr std::string_view kBrowserHead =
    "POST /api/v1/items/42/echo?x=1&y=two HTTP/1.1\r\n"
    "Host: example.test:8081\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 27\r\n"
    "Origin: http://example.test:8081\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://example.test:8081/index.html\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark\r\n"
    "cache-control: no-cache\r\n"
    "x-request-id: 9f2c1d7e-4b3a-4c2d-9e8f-0a1b2c3d4e5f\r\n"
    "\r\n";

// The parser may rewrite its input, so every iteration parses a fresh copy.
void parseWhole(benchmark::State& state, std::string_view wire) {
  std::vector<char> buffer(wire.size());
  RequestHeadParser parser;
  for (auto _ : state) {
    std::memcpy(buffer.data(), wire.data(), wire.size());
    parser.reset();
    ParseResult result = parser.parse(buffer.data(), buffer.size());
    if (result.status != ParseStatus::Complete) state.SkipWithError("head did not parse");
    benchmark::DoNotOptimize(parser.head());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

void BM_HeadParseGet(benchmark::State& state) { parseWhole(state, kGetHead); }
void BM_HeadParsePost(benchmark::State& state) { parseWhole(state, kPostHead); }
void BM_HeadParseBrowser(benchmark::State& state) { parseWhole(state, kBrowserHead); }

// The same browser head arriving in reads of `state.range(0)` bytes: each
// call passes everything received so far, as the connection does.
void BM_HeadParseBrowserInReads(benchmark::State& state) {
  const std::size_t step = static_cast<std::size_t>(state.range(0));
  std::vector<char> buffer(kBrowserHead.size());
  RequestHeadParser parser;
  for (auto _ : state) {
    std::memcpy(buffer.data(), kBrowserHead.data(), kBrowserHead.size());
    parser.reset();
    ParseResult result;
    for (std::size_t have = 0; have < buffer.size();) {
      have = std::min(buffer.size(), have + step);
      result = parser.parse(buffer.data(), have);
      if (result.status != ParseStatus::NeedMore) break;
    }
    if (result.status != ParseStatus::Complete) state.SkipWithError("head did not parse");
    benchmark::DoNotOptimize(parser.head());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBrowserHead.size()));
}

BENCHMARK(BM_HeadParseGet);
BENCHMARK(BM_HeadParsePost);
BENCHMARK(BM_HeadParseBrowser);
BENCHMARK(BM_HeadParseBrowserInReads)->Arg(1)->Arg(64);

// Chunked bodies --------------------------------------------------------------

// A chunked body of `total` data bytes in chunks of `chunk` bytes.
std::string chunkedBody(std::size_t total, std::size_t chunk) {
  std::string wire;
  char size[32];
  for (std::size_t done = 0; done < total; done += chunk) {
    std::size_t n = std::min(chunk, total - done);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    wire.append(size);
    wire.append(n, 'x');
    wire.append("\r\n");
  }
  wire.append("0\r\n\r\n");
  return wire;
}

// Decodes a 1 MiB body of chunks of `state.range(0)` bytes the way the body
// stream does: at most 4096 bytes buffered, a 4096-byte output drained after
// every call.
void BM_ChunkedDecode(benchmark::State& state) {
  constexpr std::size_t kTotal = 1 << 20;
  const std::string wire = chunkedBody(kTotal, static_cast<std::size_t>(state.range(0)));
  const std::string_view all(wire);
  std::vector<char> out(kChunkedWindow);
  for (auto _ : state) {
    ChunkedDecoder decoder;
    std::size_t begin = 0, end = 0, produced = 0;
    for (;;) {
      // The bytes on hand: what was left over, topped up by one read.
      if (begin == end || end - begin < kChunkedWindow) end = std::min(all.size(), begin + kChunkedWindow);
      DecodeStep step = decoder.decode(all.substr(begin, end - begin), out.data(), out.size(), end == all.size());
      benchmark::DoNotOptimize(out.data());
      begin += step.consumed;
      produced += step.produced;
      if (step.status != ChunkedStatus::Ok) {
        if (step.status == ChunkedStatus::Failed) state.SkipWithError("decode failed");
        break;
      }
    }
    if (produced != kTotal) state.SkipWithError("wrong decoded size");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_ChunkedDecode)->Arg(16)->Arg(1024)->Arg(65536);

// Sniffing --------------------------------------------------------------------

void sniff(benchmark::State& state, std::string_view body, std::string_view want) {
  if (sniffContentType(body) != want) {
    state.SkipWithError("unexpected content type");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(sniffContentType(body));
}

void BM_SniffText13(benchmark::State& state) { sniff(state, "Hello, World!", "text/plain; charset=utf-8"); }
void BM_SniffHtml(benchmark::State& state) {
  sniff(state, "  <!DOCTYPE html><html><body>hi</body></html>", "text/html; charset=utf-8");
}
void BM_SniffPng(benchmark::State& state) {
  sniff(state, std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png");
}
// 512 bytes of text: every signature is tried and every examined byte is read.
void BM_SniffText512(benchmark::State& state) {
  static const std::string body(512, 'a');
  sniff(state, body, "text/plain; charset=utf-8");
}
// A binary body that matches no signature.
void BM_SniffBinary512(benchmark::State& state) {
  static const std::string body = [] {
    std::string s(512, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + 1);
    return s;
  }();
  sniff(state, body, "application/octet-stream");
}

BENCHMARK(BM_SniffText13);
BENCHMARK(BM_SniffHtml);
BENCHMARK(BM_SniffPng);
BENCHMARK(BM_SniffText512);
BENCHMARK(BM_SniffBinary512);

// Paths -----------------------------------------------------------------------

void clean(benchmark::State& state, std::string_view path) {
  for (auto _ : state) benchmark::DoNotOptimize(canonicalPath(path));
}

// Every request's path is checked; most are already canonical.
void BM_CanonicalPathClean(benchmark::State& state) { clean(state, "/api/v1/items/42/echo"); }
void BM_CanonicalPathDirty(benchmark::State& state) { clean(state, "/api//v1/./items/../items/42/echo/"); }
void BM_CleanPathDeep(benchmark::State& state) {
  static const std::string path = [] {
    std::string p;
    for (int i = 0; i < 64; ++i) p += (i % 4 == 3) ? "/.." : "/segment";
    return p;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(cleanPath(path));
}
void BM_RedirectUrl(benchmark::State& state) {
  Url url;
  url.path = "/a b/./c";
  url.rawQuery = "q=1";
  for (auto _ : state) benchmark::DoNotOptimize(hexEscapeNonAscii(redirectUrl(url, canonicalPath(url.path))));
}

BENCHMARK(BM_CanonicalPathClean);
BENCHMARK(BM_CanonicalPathDirty);
BENCHMARK(BM_CleanPathDeep);
BENCHMARK(BM_RedirectUrl);

// Header production -----------------------------------------------------------
// The header itself is assembled inside the response writer, next to the
// socket; these are the parts it is made of.

// Read on every response: a clock read, formatted again once a second.
void BM_CurrentHttpDate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(currentHttpDate());
}
void BM_FormatHttpDate(benchmark::State& state) {
  char out[kHttpDateLength];
  std::time_t t = 784111777;
  for (auto _ : state) {
    formatHttpDate(t++, out);
    benchmark::DoNotOptimize(out);
  }
}
// Fields a handler sets, canonicalised on the way in.
void BM_ResponseHeadersSet(benchmark::State& state) {
  for (auto _ : state) {
    ResponseHeaders headers;
    headers.set("content-type", "application/json");
    headers.set("x-request-id", "9f2c1d7e-4b3a-4c2d-9e8f-0a1b2c3d4e5f");
    headers.add("cache-control", "no-store");
    benchmark::DoNotOptimize(headers.fields().data());
  }
}
void BM_CanonicalName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(canonicalName("x-forwarded-for"));
}

BENCHMARK(BM_CurrentHttpDate);
BENCHMARK(BM_FormatHttpDate);
BENCHMARK(BM_ResponseHeadersSet);
BENCHMARK(BM_CanonicalName);

}  // namespace
}  // namespace http_service

BENCHMARK_MAIN();
