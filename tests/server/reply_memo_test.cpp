// The kept heads of file replies: which requests they may answer, that an answer
// is the head the chain gave with the current Date, and that a head is dropped
// once its handler no longer confirms it.
#include "server/reply_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/date.h"
#include "server/http1.h"

namespace qk::http {
namespace {

// Answers every target with a three-byte file reply that leaves a basis (unless
// told not to), and confirms a basis while `confirm` says so.
struct FileLikeHandler : Handler {
  mutable int handled = 0;
  mutable int asked = 0;
  bool confirm = true;
  bool leaveBasis = true;

  void handle(Response& w, const Request& r) const override {
    ++handled;
    w.header().add("Content-Type", "video/mp4");
    w.header().add("Content-Length", "3");
    w.body().setBytes("abc");
    w.writeStatus(200);
    if (leaveBasis) {
      w.basis().set = true;
      w.basis().local = "/srv" + r.path;
    }
  }
  bool answerAgain(const Request& r, const ReplyBasis& basis, Response& w) const override {
    ++asked;
    EXPECT_EQ(basis.local, "/srv" + r.path);
    if (!confirm) return false;
    w.body().setBytes("abc");
    w.writeStatus(200);
    return true;
  }
};

Request get(std::string path,
            std::vector<std::pair<std::string, std::string>> fields = {{"Host", "x"}}) {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  for (auto& [name, value] : fields) r.headers.add(name, value);
  return r;
}

// What the transport sends when the chain answers: respond, then the head.
std::string chainHead(const Handler& h, const Request& r, Response& res) {
  res.clear();
  respond(h, res, r);
  std::string out;
  renderHead(out, res, r.versionMinor, "");
  return out;
}

TEST(ReplyMemo, OnlyPlainGetsOnKeptConnectionsMayBeAnsweredFromAKeptHead) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    Fields fields;
    bool eligible;
  } byFields[] = {
      {{{"Host", "x"}}, true},
      {{}, true},
      {{{"host", "x"},
        {"User-Agent", "p"},
        {"Accept", "*/*"},
        {"Accept-Encoding", "gzip"},
        {"Accept-Language", "fr"},
        {"Origin", "http://a"},
        {"Referer", "http://a/"},
        {"Connection", "keep-alive"},
        {"Cache-Control", "no-cache"},
        {"Pragma", "no-cache"},
        {"DNT", "1"},
        {"Priority", "u=1"},
        {"Upgrade-Insecure-Requests", "1"},
        {"Sec-Fetch-Mode", "cors"},
        {"sec-ch-ua", "\"x\""}},
       true},
      {{{"Host", "x"}, {"Range", "bytes=0-1"}}, false},
      {{{"Host", "x"}, {"If-None-Match", "*"}}, false},
      {{{"Host", "x"}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, false},
      {{{"Host", "x"}, {"If-Range", "x"}}, false},
      {{{"Host", "x"}, {"Cookie", "a=b"}}, false},
      {{{"Host", "x"}, {"X-Anything", "1"}}, false},
      {{{"Host", "x"}, {"Content-Length", "0"}}, false},
      {{{"Host", "x"}, {"Sec", "1"}}, false},
  };
  for (const auto& c : byFields) {
    Request r = get("/a.mp4", c.fields);
    EXPECT_EQ(ReplyMemo::eligible(r, true), c.eligible)
        << (c.fields.empty() ? "(none)" : c.fields.back().first);
  }
  Request r = get("/a.mp4");
  EXPECT_FALSE(ReplyMemo::eligible(r, false));
  for (const char* method : {"HEAD", "POST", "OPTIONS", "get"}) {
    r.method = method;
    EXPECT_FALSE(ReplyMemo::eligible(r, true)) << method;
  }
  r.method = "GET";
  r.versionMinor = 0;
  EXPECT_FALSE(ReplyMemo::eligible(r, true));
  r.versionMajor = 2;  // HTTP/2 (its connections stay open)
  EXPECT_TRUE(ReplyMemo::eligible(r, true));
  r.versionMajor = 3;
  EXPECT_FALSE(ReplyMemo::eligible(r, true));
}

// A target's HTTP/1.1 head and HTTP/2 fields are kept side by side, each
// answering its own protocol; keeping another target in the same place, or the
// handler not confirming, drops both.
TEST(ReplyMemo, KeepsFieldsForHttp2BesideTheHead) {
  FileLikeHandler h;
  ReplyMemo memo;
  Response res;
  std::string out;
  Request r = get("/a.mp4");
  EXPECT_EQ(memo.answerFields(h, r, res), nullptr);
  ReplyMemo::Fields fields;
  fields.bytes = "content-typevideo/mp4content-length3";
  fields.lengths = {{12, 9}, {14, 1}};
  chainHead(h, r, res);
  memo.keepFields(h, r, res, fields);
  EXPECT_FALSE(memo.answer(h, r, res, out));  // no head kept yet
  memo.keep(h, r, res, chainHead(h, r, res));

  res.clear();
  const ReplyMemo::Fields* kept = memo.answerFields(h, r, res);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->bytes, fields.bytes);
  EXPECT_EQ(kept->lengths, fields.lengths);
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body().size(), 3u);
  res.clear();
  EXPECT_TRUE(memo.answer(h, r, res, out));

  // Without a basis nothing is kept.
  FileLikeHandler bare;
  bare.leaveBasis = false;
  chainHead(bare, r, res);
  memo.keepFields(bare, r, res, fields);
  res.clear();
  EXPECT_EQ(memo.answerFields(bare, r, res), nullptr);

  h.confirm = false;
  res.clear();
  EXPECT_EQ(memo.answerFields(h, r, res), nullptr);
  h.confirm = true;
  EXPECT_FALSE(memo.answer(h, r, res, out));
  EXPECT_EQ(memo.answerFields(h, r, res), nullptr);
}

TEST(ReplyMemo, AnswersTheSameTargetWithTheChainsHeadWhileConfirmed) {
  FileLikeHandler h;
  ReplyMemo memo;
  Response res;
  std::string out;
  Request r = get("/a.mp4");
  EXPECT_FALSE(memo.answer(h, r, res, out));  // nothing kept yet
  const std::string head = chainHead(h, r, res);
  memo.keep(h, r, res, head);

  // The same target: the kept head with the Date of now, the handler's body.
  res.clear();
  const std::string before = currentDate();
  ASSERT_TRUE(memo.answer(h, r, res, out));
  const std::string after = currentDate();
  EXPECT_EQ(h.asked, 1);
  EXPECT_EQ(out.substr(0, out.rfind("\r\nDate: ")), head.substr(0, head.rfind("\r\nDate: ")));
  EXPECT_TRUE(out.ends_with("\r\nDate: " + before + "\r\n\r\n") ||
              out.ends_with("\r\nDate: " + after + "\r\n\r\n"))
      << out;
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body().size(), 3u);

  // Another path, query or raw form is another target.
  for (auto change :
       {+[](Request& q) { q.path = "/b.mp4"; }, +[](Request& q) { q.rawQuery = "x=1"; },
        +[](Request& q) { q.rawPath = "/a%2Emp4"; }}) {
    Request other = r;
    change(other);
    res.clear();
    EXPECT_FALSE(memo.answer(h, other, res, out));
  }
  EXPECT_EQ(h.asked, 1);
  // Another handler (another server in the process) has its own answers.
  FileLikeHandler other;
  res.clear();
  EXPECT_FALSE(memo.answer(other, r, res, out));
  EXPECT_EQ(other.asked, 0);

  // Once the handler does not confirm, the head is dropped: not asked again.
  h.confirm = false;
  res.clear();
  EXPECT_FALSE(memo.answer(h, r, res, out));
  EXPECT_FALSE(memo.answer(h, r, res, out));
  EXPECT_EQ(h.asked, 2);
  EXPECT_TRUE(res.body().empty());
}

TEST(ReplyMemo, KeepsOnlyHeadsWithABasisAndDateLast) {
  FileLikeHandler h;
  ReplyMemo memo;
  Response res;
  std::string out;
  Request r = get("/a.mp4");

  h.leaveBasis = false;
  memo.keep(h, r, res, chainHead(h, r, res));
  EXPECT_FALSE(memo.answer(h, r, res, out));

  h.leaveBasis = true;
  std::string head = chainHead(h, r, res);
  const std::string date = "Date: " + std::string(*res.header().get("Date")) + "\r\n";
  std::string moved = head;
  moved.insert(moved.size() - 2, "X-After: 1\r\n");  // a field after Date
  memo.keep(h, r, res, moved);
  EXPECT_FALSE(memo.answer(h, r, res, out));
  std::string stale = head;
  stale.replace(stale.find(date) + 6, 3, "Mon");  // not the Date the reply had
  memo.keep(h, r, res, stale);
  EXPECT_FALSE(memo.answer(h, r, res, out));

  memo.keep(h, r, res, head);
  res.clear();
  EXPECT_TRUE(memo.answer(h, r, res, out));
  EXPECT_EQ(h.asked, 1);
}

}  // namespace
}  // namespace qk::http
