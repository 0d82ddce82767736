// The response decision.
#include "http_service/response_decision.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "http_service/headers.hpp"
#include "http_service/sniff.hpp"

namespace http_service {

namespace {
using namespace std::string_view_literals;

// The close mark and the automatic lines of the persistence steps, before
// the unread body and the framing have had their say.
struct Persistence {
  bool close = false;
  bool bodyLimit = false;           // closing because the request body was too big
  bool autoLength = false;          // "Content-Length" goes out automatically
  bool lengthDeclared = false;
  std::string_view autoConnection;  // the automatic "Connection" value, if any
};

const ResponseHeaders kNoFields;

Persistence persistence(const ResponseInput& in) {
  const RequestFacts& request = in.request;
  const ResponseHeaders& fields = in.fields != nullptr ? *in.fields : kNoFields;
  Persistence p;
  // A peer that opened with the HTTP/2 preface speaks no HTTP/1.x after it.
  p.close = request.isPreface || in.bodyTooLarge;
  p.bodyLimit = in.bodyTooLarge;
  // The handler is done, so the first block is the whole body.
  p.autoLength = in.handlerDone && !fields.has("Transfer-Encoding") && !fields.has("Content-Length") &&
                 (!request.headMethod || !in.firstBlock.empty());
  p.lengthDeclared = p.autoLength || fields.has("Content-Length");
  if (request.wants10KeepAlive && (request.headMethod || p.lengthDeclared)) {
    if (!fields.has("Connection")) p.autoConnection = "keep-alive";
  } else if (!request.version.atLeast11() || request.wantsClose) {
    p.close = true;
  }
  if (fields.get("Connection") == "close") p.close = true;
  // A client that asked to send its body after "100 Continue" and did not
  // finish may still be sending it: its next bytes cannot be told apart from
  // a new request.
  if (request.continueLayer && !in.continueBodyEnded) p.close = true;
  return p;
}

void appendLine(ByteBuffer& out, std::string_view name, std::string_view value) {
  out.reserveExtra(name.size() + value.size() + 4);
  out.append(name);
  out.append(": "sv);
  out.append(value);
  out.append("\r\n"sv);
}

// Header values go out on one line: CR and LF become spaces, and surrounding
// spaces and tabs are dropped.
void appendFieldValue(ByteBuffer& out, std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t begin = 0, end = value.size();
  while (begin < end && blank(value[begin])) ++begin;
  while (end > begin && blank(value[end - 1])) --end;
  out.reserveExtra(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = value[i];
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
}

void appendStatusLine(ByteBuffer& out, Version version, int status) {
  out.append(version.atLeast11() ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  char code[4];
  std::to_chars(code, code + 3, status);
  code[3] = ' ';
  out.append(std::string_view(code, 4));
  out.append(reasonPhrase(status));
  out.append("\r\n"sv);
}

// The handler's fields sorted by name, in byte order, values in the order
// added; the handler's "Connection" field is left out when it is dropped.
void appendHandlerFields(ByteBuffer& out, const ResponseHeaders& fields, bool dropConnection) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(fields.fields().size());
  for (const auto& field : fields.fields())
    if (!(dropConnection && field.first == "Connection")) sorted.push_back(&field);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* field : sorted) {
    out.append(field->first);
    out.append(": "sv);
    appendFieldValue(out, field->second);
    out.append("\r\n"sv);
  }
}
}  // namespace

RequestFacts RequestFacts::of(const RequestHead& head) {
  RequestFacts facts;
  facts.version = head.version;
  facts.headMethod = head.method == "HEAD";
  facts.wants10KeepAlive = head.wants10KeepAlive;
  facts.wantsClose = head.wantsClose;
  facts.isPreface = head.isPreface;
  facts.bodyDeclared = head.framing != BodyFraming::Empty;
  facts.continueLayer = head.expectContinue;
  return facts;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 417: return "Expectation Failed";
  }
  return "";
}

bool mustSettleUnreadBody(const ResponseInput& in) { return in.request.bodyDeclared && !persistence(in).close; }

ResponseDecision decideResponse(const ResponseInput& in, UnreadBody unread, std::string_view date,
                                ByteBuffer& header) {
  const RequestFacts& request = in.request;
  const ResponseHeaders& fields = in.fields != nullptr ? *in.fields : kNoFields;
  Persistence p = persistence(in);
  bool dropConnection = false;

  // What became of a body nobody read to its end.
  if (!p.close && request.bodyDeclared) {
    switch (unread) {
      case UnreadBody::Settled:
        break;
      case UnreadBody::ClosedEarly:
      case UnreadBody::Failed:
        p.close = true;
        break;
      case UnreadBody::TooBig:
        p.close = true;
        p.bodyLimit = true;
        dropConnection = true;
        p.autoConnection = "close";
        break;
    }
  }

  const bool transferEncoding = fields.has("Transfer-Encoding");
  std::string_view contentType;
  if (!fields.has("Content-Type") && !transferEncoding && !in.firstBlock.empty())
    contentType = sniffContentType(in.firstBlock);
  if (fields.has("Date")) date = {};

  ResponseDecision decision;
  std::string_view autoTransferEncoding;
  if (request.headMethod) {
    decision.framing = ResponseFraming::NoBody;
  } else if (p.lengthDeclared) {
    decision.framing = ResponseFraming::Length;
  } else if (request.version.atLeast11()) {
    decision.framing = ResponseFraming::Chunked;
    autoTransferEncoding = "chunked";
  } else {
    decision.framing = ResponseFraming::UntilClose;
    p.close = true;
  }

  // A closing response says so, unless the handler already did.
  if (p.close && !hasToken(fields.get("Connection"), "close")) {
    dropConnection = true;
    if (request.version.atLeast11()) p.autoConnection = "close";
  }

  appendStatusLine(header, request.version, in.status);
  if (!fields.empty()) appendHandlerFields(header, fields, dropConnection);
  if (!date.empty()) appendLine(header, "Date", date);
  if (p.autoLength) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, in.firstBlock.size()).ptr;
    appendLine(header, "Content-Length", std::string_view(digits, end - digits));
  }
  if (!contentType.empty()) appendLine(header, "Content-Type", contentType);
  if (!p.autoConnection.empty()) appendLine(header, "Connection", p.autoConnection);
  if (!autoTransferEncoding.empty()) appendLine(header, "Transfer-Encoding", autoTransferEncoding);
  header.append("\r\n"sv);

  decision.fate = p.bodyLimit ? ConnectionFate::CloseGracefully
                  : p.close   ? ConnectionFate::Close
                              : ConnectionFate::Reuse;
  return decision;
}

ConnectionFate fateAtEnd(ConnectionFate decided, bool writeFailed, bool bodyAbandoned) {
  if (bodyAbandoned) return ConnectionFate::CloseGracefully;
  if (decided == ConnectionFate::Reuse && writeFailed) return ConnectionFate::Close;
  return decided;
}

}  // namespace http_service
