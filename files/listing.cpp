/*
 * Renders a directory as an HTML page in one string, writing each name twice: escaped as a
 * relative link, then as text.
 */
#include "files/listing.h"

#include <algorithm>

namespace qk::http {

namespace {

constexpr std::string_view kHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
constexpr std::string_view kTail = "</pre>\n";

}  // namespace

void appendRelativeHref(std::string& out, std::string_view name) {
  // Without a slash, the whole name is searched: "a:b" gets "./" in front, while "a/b:c" does not.
  if (name.substr(0, name.find('/')).find(':') != std::string_view::npos) out.append("./");
  appendEscapedPath(out, name);
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string renderListing(std::vector<DirEntry>& entries) {
  // std::string compares as unsigned bytes, which is the order wanted.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  size_t estimate = kHead.size() + kTail.size();
  // The fixed anchor markup takes 16 of the 20 bytes and a directory's two slashes 2 more; longer
  // escapes only make the string grow.
  for (const DirEntry& e : entries) estimate += 2 * e.name.size() + 20;
  std::string out;
  out.reserve(estimate);
  out.append(kHead);
  std::string shown;
  for (const DirEntry& e : entries) {
    shown.assign(e.name);
    // Added after the sort, so directory "a" comes before "a.txt", although "a/" would sort after
    // it.
    if (e.isDir) shown.push_back('/');
    out.append("<a href=\"");
    appendRelativeHref(out, shown);
    out.append("\">");
    appendHtmlEscaped(out, shown);
    out.append("</a>\n");
  }
  out.append(kTail);
  return out;
}

}  // namespace qk::http
