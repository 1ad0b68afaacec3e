#include "server/http1.h"

#include <gtest/gtest.h>

namespace qk::http {
namespace {

TEST(Http1, RenderHeadNeutralisesLineBreaksInValues) {
  Response w;
  w.writeStatus(301);
  w.header().set("Location", "a\r\nSet-Cookie: x");
  std::string out;
  renderHead(out, w, 1, "close");
  EXPECT_EQ(
      out,
      "HTTP/1.1 301 Moved Permanently\r\nLocation: a  Set-Cookie: x\r\nConnection: close\r\n\r\n");

  // Every position of values short and long, stored as added or replaced by set.
  for (size_t len = 1; len <= 20; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (bool replaced : {false, true}) {
        std::string value(len, 'v');
        value[at] = (at % 2 != 0) ? '\r' : '\n';
        Response r;
        if (replaced) r.header().add("X", "old");
        r.header().set("X", value);
        std::string head;
        renderHead(head, r, 1, "");
        std::string want = value;
        want[at] = ' ';
        EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nX: " + want + "\r\n\r\n") << len << " " << at;
        EXPECT_EQ(*r.header().get("X"), value);  // the map keeps what was set
      }
    }
  }
}

TEST(Http1, RenderHeadOfBlocksAndFieldsAddedInTurn) {
  // A block's fields and the fields added after it sit side by side and go out
  // in one copy; a line break is still neutralised in any of them, a removed or
  // replaced field splits the run, and the block's own values are clean already.
  static constexpr FieldBlock::NameValue kFields[] = {{"A", "1"}, {"B", "x\r\ny"}, {"C", "3"}};
  const FieldBlock block(kFields);
  Response w;
  w.header().add(block);
  w.header().add("D", "4");
  w.header().add("E", "p\nq");
  w.header().add("F", "6");
  w.header().add("G", "7");
  w.header().remove("F");
  w.header().set("C", "c\r");
  std::string out;
  renderHead(out, w, 1, "");
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nA: 1\r\nB: x  y\r\nC: c \r\nD: 4\r\nE: p q\r\nG: 7\r\n\r\n");
}

}  // namespace
}  // namespace qk::http
