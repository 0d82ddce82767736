// The request target and the URL made from it: origin form, absolute form,
// "*", and a CONNECT authority. Pure: no I/O.
#pragma once

#include <string>
#include <string_view>

namespace http_service {

/// The URL of the request target: scheme, host, path and raw query. A
/// userinfo in the authority is checked but kept nowhere. Strings hold decoded
/// or lower-cased copies; the view points into the parsed target.
struct Url {
  std::string scheme;          // lower-cased; empty for origin form and "*"
  std::string host;            // decoded host[:port] of an authority; empty if none
  bool hasAuthority = false;   // the target had "//" after its scheme, or was a CONNECT authority
  std::string path;            // percent-decoded; "*" for the target "*"; may be empty or lack
                               // the leading "/" after a scheme (as in "mailto:x")
  std::string_view rawQuery;   // after the first "?", unchanged
  bool forceQuery = false;     // the target ended in a lone "?" with an empty query

  /// Empties the URL; the strings keep their capacity for the next target.
  void clear();
};

/// Parses the request target of a request with `method` into `url`, which
/// must be clear. False for a target that is not "*", an absolute path, an
/// absolute URI, or, for CONNECT, an authority; `url` then holds any part.
bool parseTarget(std::string_view method, std::string_view target, Url& url);

}  // namespace http_service
