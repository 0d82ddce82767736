// Canonical request paths and the pieces of a redirect: path cleaning, URL
// escaping for Location, and HTML escaping for the redirect's body.
#pragma once

#include <string>
#include <string_view>

#include "http_service/core/url.hpp"

namespace http_service {

/// Lexically cleans `path`: runs of "/" become one, "." segments go, ".."
/// removes itself and the segment before it (at the root it is dropped), and
/// a path that cleans to nothing is "/" (or "." for a relative path).
std::string cleanPath(std::string_view path);

/// The canonical form of a decoded request path: "" becomes "/", a missing
/// leading "/" is added, the path is cleaned, and a trailing "/" is put back
/// unless the result is "/".
std::string canonicalPath(std::string_view path);

/// True when canonicalPath(path) == path, decided in one pass without
/// building the canonical form.
bool isCanonicalPath(std::string_view path);

/// Escapes a decoded path for a URL: letters, digits and - . _ ~ $ & + , / :
/// ; = @ stay; every other byte becomes "%XX" with upper-case hex digits.
std::string escapePath(std::string_view path);

/// The redirect target for `url` with its path replaced by `path`:
/// [scheme ":"] ["//" host] escaped-path ["?" raw-query], with "//" written
/// exactly when the URL has an authority (possibly empty).
std::string redirectUrl(const Url& url, std::string_view path);

/// The Location value for a redirect target: each byte of 0x80 and above
/// becomes "%" and two lower-case hex digits.
std::string hexEscapeNonAscii(std::string_view url);

/// Replaces & < > " ' with &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view text);

}  // namespace http_service
