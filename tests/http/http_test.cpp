#include "http/http.h"

#include <gtest/gtest.h>

#include "http/chain.h"

namespace qk::http {
namespace {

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
      {"/a%2Fb", false, true, "/a/b", "/a%2Fb", ""},  // an escaped slash keeps the raw form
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
  h.set("ACCEPT", "c");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(*h.get("accept"), "c");
  h.remove("Accept");
  EXPECT_FALSE(h.has("accept"));
}

// Names fold only in their ASCII letters, at every position of names of every
// length up to a few words: bytes 0x20 apart that are not letters ("@" and "`",
// "[" and "{", CR and "-") and bytes above 0x7F stay distinct.
TEST(Http, EqualFoldFoldsLettersOnly) {
  EXPECT_TRUE(equalFold("", ""));
  EXPECT_FALSE(equalFold("a", ""));
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : int{c}; };
  const std::string full = "access-control-allow-origin";
  for (size_t size = 1; size <= full.size(); ++size) {
    const std::string base = full.substr(0, size);
    for (size_t at = 0; at < size; ++at) {
      for (int x = 0; x < 256; ++x) {
        for (int y : {x ^ 0x20, x, x ^ 0x80, x ^ 0x01}) {
          std::string a = base;
          std::string b = base;
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          const bool want =
              lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
          ASSERT_EQ(equalFold(a, b), want)
              << "size " << size << " at " << at << ": " << x << " against " << y;
        }
      }
    }
  }
  EXPECT_TRUE(equalFold("Access-Control-Allow-ORIGIN", full));
  EXPECT_FALSE(equalFold("Access-Control-Allow-ORIGIN ", full + "x"));
}

// A connection clears its maps for every request and refills them; order, the
// duplicates set drops, and what clear forgets must not depend on the storage kept.
TEST(Http, HeaderMapKeepsOrderAcrossSetRemoveAndClear) {
  auto fields = [](const HeaderMap& h) {
    std::string s;
    for (const HeaderMap::Field& f : h) s.append(f.name).append("=").append(f.value).append(";");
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
  h.set("C", "y");
  h.add("Long", std::string(4096, 'v'));
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(*h.get("c"), "y");
  EXPECT_EQ(h.get("B"), nullptr);
  // A value read earlier stays as it was until clear, however the map changes.
  const std::string_view c = *h.get("C");
  for (int i = 0; i < 20; ++i) h.add("Filler", std::string(1000, static_cast<char>('a' + i)));
  h.set("C", "z");
  EXPECT_EQ(c, "y");
  EXPECT_EQ(*h.get("c"), "z");
  EXPECT_EQ(h.get("Filler")->substr(0, 3), "aaa");
  h.clear();
  h.set("Date", "d");
  EXPECT_EQ(fields(h), "Date=d;");
  HeaderMap copy = h;
  EXPECT_EQ(fields(copy), "Date=d;");
  HeaderMap moved = std::move(copy);
  EXPECT_EQ(fields(moved), "Date=d;");
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is usable
  copy.add("After", "move");
  EXPECT_EQ(fields(copy), "After=move;");
  EXPECT_EQ(fields(moved), "Date=d;");
}

TEST(Http, ServerHeadersAndHead) {
  Request get;
  get.method = "GET";
  Response w;
  w.body().setBytes("abc");
  finishReply(w, get, ReplyKind::answer);
  EXPECT_EQ(*w.header().get("Content-Length"), "3");
  EXPECT_TRUE(w.header().has("Date"));

  Request head;
  head.method = "HEAD";
  Response redirect;
  redirect.writeStatus(301);
  finishReply(redirect, head, ReplyKind::answer);
  EXPECT_FALSE(redirect.header().has("Content-Length"));

  Response notModified;
  notModified.writeStatus(304);
  finishReply(notModified, get, ReplyKind::answer);
  EXPECT_FALSE(notModified.header().has("Content-Length"));
}

// The fixed fields go in as a block on a fresh response; on one that already has
// some of them, each replaces its name in place and drops later duplicates.
TEST(Http, CorsFieldsOnFreshAndFilledResponses) {
  struct Next final : Handler {
    mutable int calls = 0;
    void handle(Response& w, const Request&) const override {
      ++calls;
      w.header().set("Content-Type", "text/plain");
    }
  };
  auto next = std::make_shared<Next>();
  auto fields = [](const Response& w) {
    std::string s;
    for (const HeaderMap::Field& f : w.header())
      s.append(f.name).append("=").append(f.value).append(";");
    return s;
  };
  const std::string cors =
      "Access-Control-Allow-Origin=*;"
      "Access-Control-Allow-Methods=GET, HEAD, OPTIONS, POST, PUT, DELETE;"
      "Access-Control-Allow-Headers=*;"
      "Access-Control-Expose-Headers=Content-Length, Content-Range, Accept-Ranges;";
  const std::string noCache =
      "Cache-Control=no-store, no-cache, must-revalidate, max-age=0;Pragma=no-cache;Expires=0;";
  Request get;
  get.method = "GET";

  Response fresh;
  corsWrap(next, false).handle(fresh, get);
  EXPECT_EQ(fields(fresh), cors + noCache + "Content-Type=text/plain;");

  Response cached;
  corsWrap(next, true).handle(cached, get);
  EXPECT_EQ(fields(cached), cors + "Content-Type=text/plain;");

  Response filled;
  filled.header().add("pragma", "old");
  filled.header().add("X", "1");
  filled.header().add("Pragma", "older");
  corsWrap(next, false).handle(filled, get);
  EXPECT_EQ(fields(filled), "pragma=no-cache;X=1;" + cors +
                                "Cache-Control=no-store, no-cache, must-revalidate, max-age=0;"
                                "Expires=0;Content-Type=text/plain;");

  Request options;
  options.method = "OPTIONS";
  Response preflight;
  const int before = next->calls;
  corsWrap(next, false).handle(preflight, options);
  EXPECT_EQ(preflight.status(), 204);
  EXPECT_EQ(next->calls, before);
  EXPECT_EQ(fields(preflight), cors + noCache);
}

}  // namespace
}  // namespace qk::http
