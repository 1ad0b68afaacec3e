// The reply memo in front of a chain: which requests a kept answer may answer
// (by the fields the chain declares it reads), that a kept answer is the one the
// chain gives, and that it is dropped once the chain no longer confirms it.
#include "http/reply_memo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qk::http {
namespace {

// Answers every target with a three-byte file reply that leaves a basis (unless
// told not to), confirms a basis while `confirm` says so, and reads Range.
struct FileLikeHandler : Handler {
  mutable int handled = 0;
  mutable int asked = 0;
  bool confirm = true;
  bool leaveBasis = true;
  bool declares = true;

  void handle(Response& w, const Request& r) const override {
    ++handled;
    w.header().add("Content-Type", "video/mp4");
    w.header().add("Content-Length", "3");
    w.header().add("X-Target", r.path);
    w.body().setBytes("abc");
    w.writeStatus(200);
    if (leaveBasis) {
      w.basis().set = true;
      w.basis().local = "/srv" + r.path;
    }
  }
  RequestFields fieldsRead() const override {
    if (!declares) return RequestFields::everything();
    RequestFields read;
    read.names = {"Range"};
    read.prefixes = {"If-"};
    return read;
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

// The status and fields of w as a transport sends them (Date apart), whether
// the chain made them or the memo gave them again.
std::string fields(Response& w, const Request& r) {
  unfoldReply(w, r);
  std::string out = std::to_string(w.status());
  for (const HeaderMap::Field& f : w.header())
    if (f.name != "Date") out.append(";").append(f.name).append("=").append(f.value);
  return out;
}

TEST(ReplyMemo, AnswersOnlyGetsWithoutAFieldTheChainReads) {
  auto next = std::make_shared<FileLikeHandler>();
  const ReplyMemo memo(next);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    Fields fields;
    bool eligible;
  } byFields[] = {
      {{{"Host", "x"}}, true},
      {{}, true},
      {{{"Origin", "http://a"}, {"Cookie", "a=b"}, {"Authorization", "Basic eA=="}}, true},
      {{{"Host", "x"}, {"Range", "bytes=0-1"}}, false},
      {{{"Host", "x"}, {"range", "bytes=0-1"}}, false},
      {{{"Host", "x"}, {"If-None-Match", "*"}}, false},
      {{{"Host", "x"}, {"if-range", "x"}}, false},
  };
  for (const auto& c : byFields)
    EXPECT_EQ(memo.eligible(get("/a.mp4", c.fields)), c.eligible)
        << (c.fields.empty() ? "(none)" : c.fields.back().first);
  Request r = get("/a.mp4");
  for (const char* method : {"HEAD", "POST", "OPTIONS", "get"}) {
    r.method = method;
    EXPECT_FALSE(memo.eligible(r)) << method;
  }
  // A chain that declares nothing reads everything: nothing is kept for it.
  next->declares = false;
  const ReplyMemo undeclared(next);
  EXPECT_FALSE(undeclared.eligible(get("/a.mp4")));
  for (int i = 0; i < 2; ++i) {
    Response w;
    undeclared.handle(w, get("/a.mp4"));
  }
  EXPECT_EQ(next->asked, 0);
}

TEST(ReplyMemo, AnswersTheSameTargetAsTheChainWhileConfirmed) {
  ReplyMemo::forgetThisThread();
  auto next = std::make_shared<FileLikeHandler>();
  const ReplyMemo memo(next);
  Response first;
  respond(memo, first, get("/a.mp4"));
  EXPECT_EQ(next->handled, 1);
  EXPECT_FALSE(first.replayed());
  const std::string firstFields = fields(first, get("/a.mp4"));

  // The same target, whatever fields the chain does not read: the chain's
  // fields and status, the handler's body.
  Response again;
  const Request other = get("/a.mp4", {{"Host", "y"}, {"Origin", "http://o"}});
  respond(memo, again, other);
  EXPECT_EQ(next->handled, 1);
  EXPECT_EQ(next->asked, 1);
  ASSERT_TRUE(again.replayed());
  EXPECT_EQ(again.kept(), first.kept());
  EXPECT_TRUE(again.header().empty());
  EXPECT_EQ(fields(again, other), firstFields);
  EXPECT_EQ(again.body().size(), 3u);

  // Another path, query or raw form is another target; a field read goes to
  // the chain.
  for (auto change :
       {+[](Request& q) { q.path = "/b.mp4"; }, +[](Request& q) { q.rawQuery = "x=1"; },
        +[](Request& q) { q.rawPath = "/a%2Emp4"; },
        +[](Request& q) { q.headers.add("Range", "bytes=0-0"); }}) {
    Request other = get("/a.mp4");
    change(other);
    Response w;
    memo.handle(w, other);
  }
  EXPECT_EQ(next->handled, 5);
  EXPECT_EQ(next->asked, 1);
  // Those took the place of /a.mp4 (they hash alike): the chain answers it.
  Response refill;
  memo.handle(refill, get("/a.mp4"));
  EXPECT_EQ(next->handled, 6);

  // Once the chain does not confirm, the chain answers and the answer is kept
  // anew; an answer without a basis is never kept.
  next->confirm = false;
  Response unconfirmed;
  respond(memo, unconfirmed, get("/a.mp4"));
  EXPECT_EQ(next->asked, 2);
  EXPECT_FALSE(unconfirmed.replayed());
  EXPECT_EQ(fields(unconfirmed, get("/a.mp4")), firstFields);
  next->confirm = true;
  next->leaveBasis = false;
  Response bare;
  memo.handle(bare, get("/c.mp4"));
  memo.handle(bare, get("/c.mp4"));
  EXPECT_EQ(next->asked, 2);

  // Another memo (another server in the process) keeps its own answers.
  const ReplyMemo otherMemo(next);
  Response w;
  otherMemo.handle(w, get("/a.mp4"));
  EXPECT_EQ(next->asked, 2);
}

}  // namespace
}  // namespace qk::http
