// The response decision.
#include "http_service/core/response_decision.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "http_service/core/headers.hpp"
#include "http_service/core/sniff.hpp"

namespace http_service {

namespace {

// The fields every refusal carries, between its status line and its text.
constexpr std::string_view kErrorBlock =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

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

// The handler's fields that the decision looks at.
struct FieldFacts {
  bool transferEncoding = false;
  bool contentLength = false;
  bool contentType = false;
  bool date = false;
  bool connection = false;
  std::string_view connectionValue;  // the first "Connection" value

  explicit FieldFacts(const ResponseHeaders* fields) {
    if (fields == nullptr) return;
    for (const auto& [name, value] : fields->fields()) {
      if (name == "Transfer-Encoding") transferEncoding = true;
      else if (name == "Content-Length") contentLength = true;
      else if (name == "Content-Type") contentType = true;
      else if (name == "Date") date = true;
      else if (name == "Connection" && !connection) {
        connection = true;
        connectionValue = value;
      }
    }
  }
};

Persistence persistence(const ResponseInput& in, const FieldFacts& fields) {
  const RequestFacts& request = in.request;
  Persistence p;
  // A peer that opened with the HTTP/2 preface speaks no HTTP/1.x after it.
  p.close = request.isPreface || in.bodyTooLarge;
  p.bodyLimit = in.bodyTooLarge;
  // The handler is done, so the first block is the whole body.
  p.autoLength = in.handlerDone && !fields.transferEncoding && !fields.contentLength &&
                 (!request.headMethod || !in.firstBlock.empty());
  p.lengthDeclared = p.autoLength || fields.contentLength;
  if (request.wants10KeepAlive && (request.headMethod || p.lengthDeclared)) {
    if (!fields.connection) p.autoConnection = "keep-alive";
  } else if (!request.version.atLeast11() || request.wantsClose) {
    p.close = true;
  }
  if (fields.connectionValue == "close") p.close = true;
  // A client that asked to send its body after "100 Continue" and did not
  // finish may still be sending it: its next bytes cannot be told apart from
  // a new request.
  if (request.continueLayer && !in.continueBodyEnded) p.close = true;
  return p;
}

// Writes into room reserved beforehand, without checks per piece.
class Text {
 public:
  explicit Text(char* at) : at_(at) {}
  void put(std::string_view bytes) {
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  void line(std::string_view name, std::string_view value) {
    put(name);
    put(": "sv);
    put(value);
    put("\r\n"sv);
  }
  char* end() const { return at_; }

 private:
  char* at_;
};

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

bool mustSettleUnreadBody(const ResponseInput& in) {
  return in.request.bodyDeclared && !persistence(in, FieldFacts(in.fields)).close;
}

ResponseDecision decideResponse(const ResponseInput& in, UnreadBody unread, std::string_view date,
                                ByteBuffer& header) {
  const RequestFacts& request = in.request;
  const FieldFacts fields(in.fields);
  Persistence p = persistence(in, fields);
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

  std::string_view contentType;
  if (!fields.contentType && !fields.transferEncoding && !in.firstBlock.empty())
    contentType = sniffContentType(in.firstBlock);
  if (fields.date) date = {};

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
  if (p.close && !hasToken(fields.connectionValue, "close")) {
    dropConnection = true;
    if (request.version.atLeast11()) p.autoConnection = "close";
  }

  // The status line, then the handler's fields, then the automatic lines.
  std::string_view reason = reasonPhrase(in.status);
  header.reserveExtra(16 + reason.size());
  Text status(header.end());
  status.put(request.version.atLeast11() ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  char code[4];
  std::to_chars(code, code + 3, in.status);
  code[3] = ' ';
  status.put(std::string_view(code, 4));
  status.put(reason);
  status.put("\r\n"sv);
  header.commit(status.end() - header.end());
  if (in.fields != nullptr && !in.fields->empty()) appendHandlerFields(header, *in.fields, dropConnection);

  // Room for the longest automatic lines: their names, values and line ends.
  header.reserveExtra(date.size() + contentType.size() + 160);
  Text text(header.end());
  if (!date.empty()) text.line("Date"sv, date);
  if (p.autoLength) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, in.firstBlock.size()).ptr;
    text.line("Content-Length"sv, std::string_view(digits, end - digits));
  }
  if (!contentType.empty()) text.line("Content-Type"sv, contentType);
  if (!p.autoConnection.empty()) text.line("Connection"sv, p.autoConnection);
  if (!autoTransferEncoding.empty()) text.line("Transfer-Encoding"sv, autoTransferEncoding);
  text.put("\r\n"sv);
  header.commit(text.end() - header.end());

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

std::string headErrorReply(HeadError error) {
  std::string reply = "HTTP/1.1 ";
  if (error == HeadError::UnsupportedTransferEncoding) {
    reply += "501 Not Implemented";
    reply += kErrorBlock;
    reply += "Unsupported transfer encoding";
    return reply;
  }
  std::string status = "400 Bad Request";
  if (const std::string_view reason = headErrorReason(error); !reason.empty()) {
    status += ": ";
    status += reason;
  }
  reply += status;
  reply += kErrorBlock;
  reply += status;
  return reply;
}

const std::string_view kHeadTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "431 Request Header Fields Too Large";

}  // namespace http_service
