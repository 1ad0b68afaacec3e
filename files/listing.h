// The directory listing page of the static file handler: entries sorted by name in
// byte order, one anchor per entry with its name escaped as a relative URL and as
// HTML text. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "http/http.h"

namespace qk::http {

// Sorts entries by name (ascending byte order) and renders the page.
std::string renderListing(std::vector<DirEntry>& entries);

// appendEscapedPath (server/http.h) with "./" in front when the part before the first "/" holds a
// ":", which would otherwise read as a URL scheme.
void appendRelativeHref(std::string& out, std::string_view name);

// Text with &, <, >, " and ' written as HTML character references.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace qk::http
