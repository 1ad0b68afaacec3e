/*
 * Checks the HTTP building blocks without a socket: splitting a request target, the header map,
 * the headers the server adds by itself, and the text of an HTTP/1 reply head. Each test builds
 * its own requests and responses and compares exact values. For the header map that includes field
 * order and the spelling of names.
 */
#include "server/http.h"

#include <gtest/gtest.h>

#include "server/http1.h"

namespace qk::http {
namespace {

// rawPath is filled only when encoding the decoded path again would not give the target's own
// spelling. "/a%20b.mp4" comes back the same, so it stays empty; "%7e" decodes to "~", which needs
// no escape, so the raw form is kept. Dot segments and double slashes are left alone.
TEST(Http, ParseTarget) {
  struct Case {
    const char* target;
    bool connect;
    bool ok;
    const char* path;
    const char* rawPath;
    const char* query;
  };
  const Case cases[] = {
      {"/a%20b.mp4?x=1&y", false, true, "/a b.mp4", "", "x=1&y"},
      {"/a%2Fb", false, true, "/a/b", "/a%2Fb", ""},   // an escaped slash keeps the raw form
      {"/caf%c3%a9", false, true, "/caf\xc3\xa9", "/caf%c3%a9", ""},  // lower-case hex differs
      {"/caf%C3%A9", false, true, "/caf\xc3\xa9", "", ""},
      {"//x/../y", false, true, "//x/../y", "", ""},
      {"*", false, true, "*", "", ""},
      {"http://h:1/p%7e?q", false, true, "/p~", "/p%7e", "q"},
      {"http://h", false, true, "", "", ""},
      {"h:443", true, true, "", "", ""},
      {"mailto:x", false, true, "", "", ""},
      {"/bad%zz", false, false, "", "", ""},
      {"/bad%", false, false, "", "", ""},
      {"noslash", false, false, "", "", ""},
      {"", false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    Request r;
    EXPECT_EQ(parseTarget(c.target, c.connect, r), c.ok) << c.target;
    // After a failed parse the request's fields are not checked, so callers should not rely on
    // them.
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.rawPath, c.rawPath) << c.target;
    EXPECT_EQ(r.rawQuery, c.query) << c.target;
  }
}

TEST(Http, HeaderMapIsCaseInsensitiveAndSetReplacesAll) {
  HeaderMap h;
  h.add("Accept", "a");
  h.add("accept", "b");
  EXPECT_EQ(h.joined("ACCEPT"), "a, b");
  // Both earlier fields match whatever their case, so one field is left.
  h.set("ACCEPT", "c");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(*h.get("accept"), "c");
  h.remove("Accept");
  EXPECT_FALSE(h.has("accept"));
}

// A connection clears its maps for every request and refills them; order, the
// duplicates set drops, and what clear forgets must not depend on the storage kept.
TEST(Http, HeaderMapKeepsOrderAcrossSetRemoveAndClear) {
  // Lists the fields in iteration order with their stored names, so both a reordering and a
  // changed spelling show.
  auto fields = [](const HeaderMap& h) {
    std::string s;
    for (const HeaderMap::Field& f : h) s += f.name + "=" + f.value + ";";
    return s;
  };
  HeaderMap h;
  h.add("A", "1");
  h.add("B", "2");
  h.add("a", "3");
  h.add("C", "4");
  h.add("A", "5");
  h.set("a", "x");  // the first A takes the value in place; later ones go
  EXPECT_EQ(fields(h), "A=x;B=2;C=4;");
  h.remove("b");
  EXPECT_EQ(fields(h), "A=x;C=4;");
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.size(), 0u);
  EXPECT_FALSE(h.has("A"));
  EXPECT_EQ(fields(h), "");
  h.add("Access-Control-Expose-Headers", "Content-Length, Content-Range");
  // No C is left after clear(), so set appends one instead of finding the old field.
  h.set("C", "y");
  h.add("Long", std::string(4096, 'v'));
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(*h.get("c"), "y");
  // B was in the map before clear(); a lookup that still finds it would be reading leftovers.
  EXPECT_EQ(h.get("B"), nullptr);
  h.clear();
  // One field after three: the other two must not reappear, neither here nor in the copy below.
  h.set("Date", "d");
  EXPECT_EQ(fields(h), "Date=d;");
  HeaderMap copy = h;
  EXPECT_EQ(fields(copy), "Date=d;");
}

TEST(Http, ServerHeadersAndHead) {
  Request get;
  get.method = "GET";
  Response w;
  w.body().setBytes("abc");
  addServerHeaders(w, get);
  EXPECT_EQ(*w.header().get("Content-Length"), "3");
  EXPECT_TRUE(w.header().has("Date"));

  Request head;
  head.method = "HEAD";
  // No body was set, and a HEAD reply must not claim a length of 0 that the same GET might not
  // have.
  Response redirect;
  redirect.writeStatus(301);
  addServerHeaders(redirect, head);
  EXPECT_FALSE(redirect.header().has("Content-Length"));

  // A 304 has no body by definition, so it gets no Content-Length even for a GET.
  Response notModified;
  notModified.writeStatus(304);
  addServerHeaders(notModified, get);
  EXPECT_FALSE(notModified.header().has("Content-Length"));
}

// A raw line break would let a value start a header of its own. CR and LF each become one space,
// hence the two spaces in the expected text, and Set-Cookie stays part of Location.
TEST(Http, RenderHeadNeutralisesLineBreaksInValues) {
  Response w;
  w.writeStatus(301);
  w.header().set("Location", "a\r\nSet-Cookie: x");
  std::string out;
  renderHead(out, w, 1, "close");
  EXPECT_EQ(out,
            "HTTP/1.1 301 Moved Permanently\r\nLocation: a  Set-Cookie: x\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace qk::http
