#include "server/http2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "fixture.h"

namespace qk::http {

// What the session keeps to itself: its count of open streams.
struct Http2SessionProbe {
  static size_t openStreams(const Http2Session& s) { return s.open_; }
};

namespace {

// The served file: 300 KiB of a pattern that shows misplaced bytes.
std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so each run of 256 bytes holds every value once, and i / 256 shifts each run by
  // one against the run before. Byte 0 is 0, byte 1 is 131 and byte 256 is 1, so a body off by one
  // byte or by one run does not compare equal.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return s;
}
const std::string& fileBytes() {
  // Built on first use and then shared, so the file on disk, the region sizes in the handler and
  // the expected bodies all come from the same 307200 bytes.
  static const std::string bytes = patternBytes(300 * 1024);
  return bytes;
}

// A handler that answers from a fixed table of paths and records what it saw.
class StubHandler : public Handler {
 public:
  explicit StubHandler(std::string file) : file_(std::move(file)) {}

  // The method is const, so what it records goes into a mutable member. The request is copied
  // before anything else, which lets a test count calls whatever the path turns out to be.
  void handle(Response& w, const Request& r) const override {
    seen.push_back(r);
    w.header().set("Access-Control-Allow-Origin", "*");
    Body& body = w.body();
    if (r.path == "/file") {
      body.setFile(open());
      body.appendFileRegion(0, fileBytes().size());
    } else if (r.path == "/range") {
      // The range is inclusive at both ends: 1000 to 5999 is 5000 bytes, the length of the region
      // appended below, and 307200 is the size of the whole file.
      w.header().set("Content-Range", "bytes 1000-5999/307200");
      w.writeStatus(206);
      body.setFile(open());
      body.appendFileRegion(1000, 5000);
    } else if (r.path == "/multi") {
      w.header().set("Content-Type", "multipart/byteranges; boundary=b");
      w.writeStatus(206);
      // One handle serves both regions of the body, with byte pieces before, between and after
      // them.
      body.setFile(open());
      body.appendBytes("--b\r\n\r\n");
      body.appendFileRegion(10, 100);
      body.appendBytes("\r\n--b\r\n\r\n");
      // The region ends at 270000, inside the 307200-byte file, and is longer than the default
      // 65535-byte stream window, so it cannot go out without a window update.
      body.appendFileRegion(200000, 70000);
      body.appendBytes("\r\n--b--\r\n");
    } else if (r.path == "/short") {
      // A region past the end of the file, as when the file shrank after stat.
      body.setFile(open());
      // The region starts at 307190, so only 10 of the 100000 promised bytes exist and reading has
      // to fail part way through the body.
      body.appendFileRegion(fileBytes().size() - 10, 100000);
    } else if (r.path == "/hop") {
      // These three fields have meaning only on an HTTP/1 connection. They are set here so that a
      // test can see the session leave them out.
      w.header().set("Connection", "close");
      w.header().set("Keep-Alive", "timeout=5");
      w.header().set("Transfer-Encoding", "chunked");
      body.setBytes("hop");
    } else {
      plainError(w, 404, "404 page not found");
    }
  }

  mutable std::vector<Request> seen;  // tests drive one session on one thread

 private:
  FileHandle open() const {
    FileHandle f;
    // A failed open marks the test as failed but does not stop it, and the handle is returned
    // either way.
    EXPECT_EQ(openReadOnly(file_, f), FsError::none) << file_;
    return f;
  }
  std::string file_;
};

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int dataFrames = 0;
  uint64_t uploadedWhenAnswered = 0;  // the client's request body bytes sent by then
  bool closed = false;
  // The initial 0 equals NGHTTP2_NO_ERROR, so a clean close is only proved together with the
  // closed flag.
  uint32_t closeCode = 0;

  // Returns the first field of that name, or null. The comparison is exact, so names have to be
  // given in lower case, as HTTP/2 sends them. The pointer goes into the vector and lasts only
  // while no field is added.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return &v;
    return nullptr;
  }
};

// An nghttp2 client session wired to a server session in memory.
class Client {
 public:
  struct Options {
    // When false, window is given back only through the consume calls in onData and consume, which
    // is what lets a test hold one stream shut.
    bool autoWindow = true;
    // Announced in SETTINGS and applied to each stream on its own. SETTINGS cannot change the
    // connection window, so the other value takes a separate call.
    uint32_t streamWindow = 65535;
    int32_t connectionWindow = 65535;
  };

  Client() : Client(Options{}) {}
  explicit Client(Options o) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // The nghttp2 option is the negative of ours: 1 switches automatic updates off. With them on,
    // nghttp2 refuses the consume calls made in onData, and their result is ignored.
    nghttp2_option_set_no_auto_window_update(opt, o.autoWindow ? 0 : 1);
    // Until the server's SETTINGS arrive, send as many streams as asked for.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1000);
    // Its limit is on the uncompressed size; the oversized list test needs more.
    nghttp2_option_set_max_send_header_block_length(opt, 16 << 20);
    // The session keeps this object's address as its user data, so the Client has to stay where it
    // is for as long as the session lives. The callbacks and options are copied, which is why both
    // can be deleted right after.
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.streamWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
    // 65535 is the protocol's starting window, so nothing needs sending for it. Stream 0 stands
    // for the connection as a whole.
    if (o.connectionWindow != 65535)
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, o.connectionWindow);
  }
  ~Client() { nghttp2_session_del(session_); }

  int32_t get(std::string_view path, std::string_view method = "GET",
              std::vector<std::pair<std::string, std::string>> extra = {}, uint64_t bodySize = 0) {
    std::vector<std::pair<std::string, std::string>> fields = {{":method", std::string(method)},
                                                               {":scheme", "https"},
                                                               {":authority", "example:8443"},
                                                               {":path", std::string(path)}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : fields)
      nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                    n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = readUpload;
    if (bodySize > 0) uploadLeft_ = bodySize;  // one upload at a time
    int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                        bodySize > 0 ? &provider : nullptr, nullptr);
    EXPECT_GT(id, 0);
    return id;
  }

  // Moves bytes both ways until neither side has anything more to say.
  void pump(Http2Session& server, size_t produceTarget = 1 << 20) {
    // The bound turns an exchange that never settles into a test failure instead of a hang.
    for (int round = 0; round < 100000; ++round) {
      bool moved = false;
      std::string toServer;
      // nghttp2 hands out its output piece by piece, and each pointer is good only until the next
      // call, so the pieces are copied. Gathering them means that requests submitted together
      // reach the server in a single receive.
      for (;;) {
        const uint8_t* p;
        ssize_t n = nghttp2_session_mem_send(session_, &p);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        toServer.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      }
      // The exchange empties raw_, so handmade bytes are sent once, behind whatever the client
      // itself had to say.
      toServer += std::exchange(raw_, "");
      if (!toServer.empty() && serverAlive) {
        moved = true;
        // Once receive returns false the server gets no more input and is asked for no more
        // output. Later client bytes are dropped without counting as movement, so the loop can
        // still end.
        serverAlive = server.receive(toServer);
      }
      ByteBuffer out;
      if (serverAlive && server.produce(out, produceTarget) && !out.empty()) {
        moved = true;
        largestOutput = std::max(largestOutput, out.size());
        // Runs the callbacks that fill in the replies. Answers the client queues here, such as
        // SETTINGS acknowledgements and window updates, leave in the next round.
        ASSERT_GE(nghttp2_session_mem_recv(session_, out.data(), out.size()), 0);
      }
      // A round that moved nothing either way cannot lead to another that does, as both sides act
      // only on input.
      if (!moved) return;
    }
    FAIL() << "the exchange did not settle";
  }

  // Bytes to send to the server after the client's own frames.
  void sendRaw(std::string bytes) { raw_ += bytes; }

  // Ends the hold and gives back the stream window for the bytes counted so far. The connection
  // window was already returned in onData, so only the stream's is touched. The server sees the
  // update at the next pump.
  void consume(int32_t id) {
    hold_.erase(id);
    nghttp2_session_consume_stream(session_, id, held_[id]);
    held_[id] = 0;
  }
  // Has to come before the pump that brings the stream's data, since onData decides chunk by
  // chunk.
  void hold(int32_t id) { hold_.insert(id); }
  void reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  nghttp2_session* session() { return session_; }

  std::map<int32_t, Reply> replies;
  bool goaway = false;
  uint32_t goawayCode = 0;
  bool serverAlive = true;
  // Counts the bytes given to nghttp2 for sending, summed over the uploads of this client.
  uint64_t uploaded = 0;
  // The largest buffer filled by a single produce call, for comparing with the target passed to
  // pump.
  size_t largestOutput = 0;
  std::vector<int32_t> dataOrder;  // the stream of each DATA frame received, in turn

 private:
  static Client& self(void* ud) { return *static_cast<Client*>(ud); }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLen, const uint8_t* value, size_t valueLen, uint8_t, void* ud) {
    Reply& r = self(ud).replies[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), nameLen);
    std::string v(reinterpret_cast<const char*>(value), valueLen);
    if (n == ":status") {
      r.status = std::stoi(v);
      r.uploadedWhenAnswered = self(ud).uploaded;
    } else {
      r.headers.emplace_back(n, v);
    }
    return 0;
  }
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type == NGHTTP2_DATA) {
      ++self(ud).replies[frame->hd.stream_id].dataFrames;
      self(ud).dataOrder.push_back(frame->hd.stream_id);
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self(ud).goaway = true;
      self(ud).goawayCode = frame->goaway.error_code;
    }
    return 0;
  }
  static int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* ud) {
    Client& c = self(ud);
    c.replies[id].body.append(reinterpret_cast<const char*>(data), len);
    // Without automatic window updates, a held stream keeps its window closed while
    // the connection window is given back.
    if (c.hold_.count(id)) {
      nghttp2_session_consume_connection(session, len);
      c.held_[id] += len;
    } else {
      nghttp2_session_consume(session, id, len);
    }
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    Reply& r = self(ud).replies[id];
    r.closed = true;
    r.closeCode = code;
    return 0;
  }
  static ssize_t readUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* ud) {
    Client& c = self(ud);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, c.uploadLeft_));
    std::memset(buf, 'u', n);
    c.uploadLeft_ -= n;
    c.uploaded += n;
    if (c.uploadLeft_ == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* session_ = nullptr;
  std::string raw_;
  uint64_t uploadLeft_ = 0;
  std::set<int32_t> hold_;
  std::map<int32_t, size_t> held_;
};

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string payload) {
  std::string f;
  // The nine-byte frame header is a 24-bit length, type, flags and a 32-bit stream id, high byte
  // first. Each cast keeps the low eight bits: a payload of 5 bytes gives the length bytes 0, 0,
  // 5. The length always matches the payload.
  const size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>(stream >> 24);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  return f + payload;
}

// GoogleTest builds a fresh fixture for each test, so the handler's record starts empty. The
// member order matters: the path is made from the directory and the handler from the path.
class Http2SessionTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed before the test body opens it.
  void SetUp() override { std::ofstream(path_, std::ios::binary) << fileBytes(); }

  testing::TempDir dir_;
  std::string path_ = dir_ / "file";
  StubHandler handler_{path_};
};

TEST_F(Http2SessionTest, RepliesCarryStatusHeadersAndExactBodies) {
  Http2Session server(handler_);
  Client client;
  const std::string& f = fileBytes();
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
    const char* contentLength;
    bool handled = true;  // answered by the handler, which adds a CORS header
  };
  const Case cases[] = {
      {"GET", "/file", 200, f, "307200"},
      {"GET", "/range", 206, f.substr(1000, 5000), "5000"},  // one file region
      // bytes pieces around two regions, one of them longer than the stream window
      {"GET", "/multi", 206,
       "--b\r\n\r\n" + f.substr(10, 100) + "\r\n--b\r\n\r\n" + f.substr(200000, 70000) +
           "\r\n--b--\r\n",
       nullptr},
      {"GET", "/missing", 404, "404 page not found\n", "19"},
      {"GET", "/%zz", 400, "400 Bad Request", "15", false},  // :path that does not decode
      {"HEAD", "/file", 200, "", "307200"},                  // the length, but no DATA
      {"HEAD", "/missing", 404, "", "19"},
  };
  std::vector<int32_t> ids;
  for (const Case& c : cases) ids.push_back(client.get(c.path, c.method));
  client.pump(server);

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].method) + " " + cases[i].path);
    const Reply& r = client.replies[ids[i]];
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.closeCode, NGHTTP2_NO_ERROR);
    EXPECT_EQ(r.status, cases[i].status);
    EXPECT_TRUE(r.body == cases[i].body) << "body of " << r.body.size() << " bytes";
    const std::string* length = r.header("content-length");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(*length, cases[i].contentLength ? cases[i].contentLength
                                              : std::to_string(cases[i].body.size()));
    EXPECT_NE(r.header("date"), nullptr);
    EXPECT_EQ(r.header("access-control-allow-origin") != nullptr, cases[i].handled);
    if (std::string_view(cases[i].method) == "HEAD") {
      EXPECT_EQ(r.dataFrames, 0);
    }
    for (const auto& [name, value] : r.headers)
      EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << name;
  }
  EXPECT_EQ(*client.replies[ids[1]].header("content-range"), "bytes 1000-5999/307200");
  EXPECT_EQ(Http2SessionProbe::openStreams(server), 0u);
  EXPECT_FALSE(client.goaway);
}

TEST_F(Http2SessionTest, RequestFieldsReachTheHandler) {
  Http2Session server(handler_);
  Client client;
  client.get("/a%20b/c%2Fd?x=1&y", "GET", {{"x-thing", "v1"}, {"x-thing", "v2"}});
  client.pump(server);
  ASSERT_EQ(handler_.seen.size(), 1u);
  const Request& r = handler_.seen[0];
  EXPECT_EQ(r.method, "GET");
  // %2F becomes a slash in the decoded path. The raw path still tells it from a real separator,
  // and the query is split off both.
  EXPECT_EQ(r.path, "/a b/c/d");
  EXPECT_EQ(r.rawPath, "/a%20b/c%2Fd");
  EXPECT_EQ(r.rawQuery, "x=1&y");
  EXPECT_EQ(r.versionMajor, 2);
  EXPECT_EQ(r.versionMinor, 0);
  ASSERT_NE(r.headers.get("Host"), nullptr);  // from :authority
  EXPECT_EQ(*r.headers.get("Host"), "example:8443");
  // Repeated fields are kept in order and joined with a comma and a space. The lookup finds
  // x-thing under a different case.
  EXPECT_EQ(r.headers.joined("X-Thing"), "v1, v2");
  for (const auto& field : r.headers) EXPECT_NE(field.name.front(), ':');
}

TEST_F(Http2SessionTest, OptionsAsteriskIsAnsweredByTheServerItself) {
  Http2Session server(handler_);
  Client client;
  int32_t id = client.get("*", "OPTIONS", {}, 3000);
  client.pump(server);
  const Reply& r = client.replies[id];
  EXPECT_EQ(r.status, 200);
  ASSERT_NE(r.header("content-length"), nullptr);
  EXPECT_EQ(*r.header("content-length"), "0");
  // StubHandler puts this field on every reply it makes, so its absence shows that the reply came
  // from elsewhere.
  EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(handler_.seen.empty());
  EXPECT_EQ(client.uploaded, 3000u);  // its body was taken and dropped
}

TEST_F(Http2SessionTest, ConnectionSpecificHeadersAreNotSent) {
  Http2Session server(handler_);
  Client client;
  int32_t id = client.get("/hop");
  client.pump(server);
  // A client rejects a reply carrying any of them as malformed, so the reply
  // arriving at all is the main check.
  const Reply& r = client.replies[id];
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hop");
  EXPECT_EQ(r.closeCode, NGHTTP2_NO_ERROR);
  EXPECT_EQ(r.header("connection"), nullptr);
  EXPECT_EQ(r.header("keep-alive"), nullptr);
  EXPECT_EQ(r.header("transfer-encoding"), nullptr);
}

// Some clients (curl 7.88) stop uploading once the response has ended and then
// wait on the stream for ever, and take a RST_STREAM with NO_ERROR as a failed
// upload: a request with a body is answered once the body is in. The body is
// drained meanwhile, its window given back, and other streams go on.
TEST_F(Http2SessionTest, RequestsWithBodiesAreAnsweredOnceTheBodyIsIn) {
  Http2Session server(handler_);
  Client client;
  // Far more than the 64 KiB windows: the upload only finishes if the server
  // keeps giving the window back.
  const uint64_t size = 3 << 20;
  const std::pair<const char*, const char*> requests[] = {
      {"POST", "/file"}, {"PUT", "/missing"}, {"POST", "/missing"}};
  for (const auto& [method, path] : requests) {
    SCOPED_TRACE(std::string(method) + " " + path);
    const uint64_t before = client.uploaded;
    const int32_t upload = client.get(path, method, {}, size);
    const int32_t beside = client.get("/range");
    client.pump(server);
    EXPECT_EQ(client.uploaded - before, size);
    const Reply& r = client.replies[upload];
    EXPECT_EQ(r.uploadedWhenAnswered - before, size);
    EXPECT_EQ(r.status, std::string_view(path) == "/file" ? 200 : 404);
    EXPECT_EQ(r.body.size(), std::string_view(path) == "/file" ? fileBytes().size() : 19u);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.closeCode, NGHTTP2_NO_ERROR);
    // The stream beside it was answered while the body was still coming.
    EXPECT_LT(client.replies[beside].uploadedWhenAnswered - before, size);
    EXPECT_EQ(client.replies[beside].body, fileBytes().substr(1000, 5000));
  }
  EXPECT_EQ(Http2SessionProbe::openStreams(server), 0u);
  EXPECT_FALSE(client.goaway);
}

TEST_F(Http2SessionTest, ARequestBodyMustHaveTheLengthItWasGiven) {
  struct Case {
    const char* length;
    uint64_t sent;
    uint32_t closeCode;
  };
  const Case cases[] = {
      {"3000", 2000, NGHTTP2_PROTOCOL_ERROR},  // the stream ends short
      {"1000", 2000, NGHTTP2_PROTOCOL_ERROR},  // DATA runs past it
      {"2000", 2000, NGHTTP2_NO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Http2Session server(handler_);
    Client client;
    const int32_t id = client.get("/missing", "POST", {{"content-length", c.length}}, c.sent);
    client.pump(server);
    EXPECT_TRUE(client.replies[id].closed);
    EXPECT_EQ(client.replies[id].closeCode, c.closeCode);
    EXPECT_FALSE(client.goaway);
    EXPECT_EQ(Http2SessionProbe::openStreams(server), 0u);
  }
}

TEST_F(Http2SessionTest, AStreamBlockedByFlowControlDoesNotHoldUpOthers) {
  Http2Session server(handler_);
  // The connection window is made huge so that the stream window is the only limit. Automatic
  // updates are off because they would reopen the held stream.
  Client client({.autoWindow = false, .connectionWindow = 1 << 30});
  int32_t slow = client.get("/file");
  int32_t fast = client.get("/file");
  client.hold(slow);
  client.pump(server);
  // The fast stream is complete; the slow one has exactly its first window.
  EXPECT_TRUE(client.replies[fast].closed);
  EXPECT_EQ(client.replies[fast].body, fileBytes());
  EXPECT_FALSE(client.replies[slow].closed);
  // 65535 of the 307200 bytes have arrived, and the other 241665 wait for a window update.
  EXPECT_EQ(client.replies[slow].body.size(), 65535u);

  // Lifts the hold, so later chunks are consumed as they come in. The loop is bounded so that a
  // stalled stream fails the checks below instead of spinning.
  client.consume(slow);
  for (int i = 0; i < 10 && !client.replies[slow].closed; ++i) {
    client.pump(server);
    client.consume(slow);
  }
  EXPECT_TRUE(client.replies[slow].closed);
  EXPECT_EQ(client.replies[slow].body, fileBytes());
}

TEST_F(Http2SessionTest, AFailingStreamIsResetAlone) {
  Http2Session server(handler_);
  Client client;
  int32_t bad = client.get("/short");
  int32_t good = client.get("/multi");
  client.pump(server);
  // The headers have gone out before the read fails, so the status is still 200 and only the reset
  // can report the error.
  EXPECT_EQ(client.replies[bad].status, 200);
  EXPECT_TRUE(client.replies[bad].closed);
  EXPECT_EQ(client.replies[bad].closeCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_TRUE(client.replies[good].closed);
  EXPECT_EQ(client.replies[good].closeCode, NGHTTP2_NO_ERROR);
  EXPECT_FALSE(client.goaway);
  int32_t later = client.get("/range");
  client.pump(server);
  EXPECT_EQ(client.replies[later].status, 206);
}

TEST_F(Http2SessionTest, AStreamResetBeforeItsReplyIsSentIsForgotten) {
  Http2Session server(handler_);
  Client client;
  int32_t gone = client.get("/file");
  client.reset(gone);  // arrives in the same read as the request
  client.pump(server);
  EXPECT_EQ(client.replies[gone].status, 0);
  EXPECT_EQ(Http2SessionProbe::openStreams(server), 0u);
  int32_t next = client.get("/range");
  client.pump(server);
  EXPECT_EQ(client.replies[next].body, fileBytes().substr(1000, 5000));
}

// Malformed requests (RFC 9113, 8.1.1) are found by nghttp2's checks of HTTP
// messaging, which stay on. With no callback for invalid fields, a field with a
// byte no field may hold resets its stream as well.
TEST_F(Http2SessionTest, MalformedRequestsAreResetAlone) {
  Http2Session server(handler_);
  Client client;
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> extra;
  };
  const Case cases[] = {
      {"the asterisk form with GET", "GET", "*", {}},  // only OPTIONS may use it
      {"two :path fields", "GET", "/file", {{":path", "/range"}}},
      {"a connection-specific field", "GET", "/file", {{"connection", "close"}}},
      {"a pseudo-header after a field", "GET", "/file", {{"x-a", "1"}, {":x", "1"}}},
      {"a control byte in a value", "GET", "/file", {{"x-a", "a\x01"}}},
      {"whitespace ending a value", "GET", "/file", {{"x-a", "a "}}},
      {"TE other than trailers", "GET", "/file", {{"te", "gzip"}}},
      {"two content-length", "GET", "/file", {{"content-length", "0"}, {"content-length", "0"}}},
  };
  std::vector<int32_t> ids;
  for (const Case& c : cases) ids.push_back(client.get(c.path, c.method, c.extra));
  int32_t good = client.get("/range");
  client.pump(server);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(client.replies[ids[i]].status, 0);
    EXPECT_EQ(client.replies[ids[i]].closeCode, NGHTTP2_PROTOCOL_ERROR);
  }
  EXPECT_TRUE(handler_.seen.size() == 1 && handler_.seen[0].path == "/range");
  EXPECT_EQ(client.replies[good].status, 206);
  EXPECT_FALSE(client.goaway);
  EXPECT_EQ(Http2SessionProbe::openStreams(server), 0u);
}

TEST_F(Http2SessionTest, AtMost250StreamsAreOpenAtOnce) {
  Http2Session server(handler_);
  Client client;
  // All requests leave before the client has seen the server's SETTINGS.
  std::vector<int32_t> ids;
  for (int i = 0; i < 260; ++i) ids.push_back(client.get("/missing"));
  client.pump(server);
  EXPECT_EQ(nghttp2_session_get_remote_settings(client.session(),
                                                NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
            250u);
  int answered = 0, refused = 0;
  for (int32_t id : ids) {
    const Reply& r = client.replies[id];
    if (r.status == 404) ++answered;
    if (r.closeCode == NGHTTP2_REFUSED_STREAM) ++refused;
  }
  EXPECT_EQ(answered, 250);
  EXPECT_EQ(refused, 10);
  EXPECT_FALSE(client.goaway);
  EXPECT_EQ(Http2SessionProbe::openStreams(server), 0u);  // refused streams leave nothing behind
}

TEST_F(Http2SessionTest, AnOversizedHeaderListGets431AndTheConnectionGoesOn) {
  Http2Session server(handler_);
  Client client;
  // 600 copies of a 2000-byte field: a few hundred bytes once compressed,
  // about 1.2 MB decoded.
  std::vector<std::pair<std::string, std::string>> big(600, {"x-big", std::string(2000, 'b')});
  int32_t id = client.get("/file", "GET", big);
  client.pump(server);
  EXPECT_EQ(client.replies[id].status, 431);
  EXPECT_EQ(client.replies[id].body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(handler_.seen.empty());
  // A second request on the same connection shows that the oversized list left the shared header
  // compression state usable.
  int32_t next = client.get("/range");
  client.pump(server);
  EXPECT_EQ(client.replies[next].status, 206);
}

TEST_F(Http2SessionTest, OutputStopsNearTheTargetWhateverTheWindow) {
  Http2Session server(handler_);
  // With windows of 1 GiB, flow control cannot be what stops the output, so only the target passed
  // to produce can.
  Client client({.streamWindow = 1u << 30, .connectionWindow = 1 << 30});
  int32_t id = client.get("/file");
  client.pump(server, 16 * 1024);
  EXPECT_EQ(client.replies[id].body, fileBytes());
  // At most one DATA frame (9 + 16384 bytes) beyond the target.
  EXPECT_LE(client.largestOutput, 16u * 1024 + 9 + 16384);
}

TEST_F(Http2SessionTest, StreamsGoOutOneAfterAnotherUnlessIncremental) {
  // Without a priority field a stream is sent whole before the next; streams
  // marked incremental share the connection frame by frame. Either way every body
  // is the file's bytes (they are read ahead for the frames that follow).
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "incremental" : "one after another");
    Http2Session server(handler_);
    Client client({.streamWindow = 1u << 30, .connectionWindow = 1 << 30});
    std::vector<std::pair<std::string, std::string>> extra;
    if (incremental) extra.emplace_back("priority", "u=3, i");
    // Two long bodies and a short one: the short one would finish early if streams took turns, and
    // comes last if they do not.
    const int32_t ids[] = {client.get("/file", "GET", extra), client.get("/file", "GET", extra),
                           client.get("/range", "GET", extra)};
    client.pump(server, 64 * 1024);
    EXPECT_EQ(client.replies[ids[0]].body, fileBytes());
    EXPECT_EQ(client.replies[ids[1]].body, fileBytes());
    EXPECT_EQ(client.replies[ids[2]].body, fileBytes().substr(1000, 5000));
    // How often the stream changes from one DATA frame to the next.
    size_t switches = 0;
    for (size_t i = 1; i < client.dataOrder.size(); ++i)
      switches += client.dataOrder[i] != client.dataOrder[i - 1];
    // Three bodies sent whole, one after another, change stream exactly twice. Each /file body
    // takes at least 19 frames of 16384 bytes, so taking turns gives far more than 10 changes.
    if (incremental)
      EXPECT_GT(switches, 10u);
    else
      EXPECT_EQ(switches, 2u);
  }
}

TEST_F(Http2SessionTest, ProtocolErrorsGetGoawayAndEndTheConnection) {
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t code;
  };
  const Case cases[] = {
      {"SETTINGS of 5 bytes", frame(NGHTTP2_SETTINGS, 0, 0, "12345"), NGHTTP2_FRAME_SIZE_ERROR},
      {"DATA on stream 0", frame(NGHTTP2_DATA, 0, 0, "x"), NGHTTP2_PROTOCOL_ERROR},
      {"HEADERS on an even stream", frame(NGHTTP2_HEADERS, 5, 2, "\x82"), NGHTTP2_PROTOCOL_ERROR},
      {"WINDOW_UPDATE of 0 on the connection",
       frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string(4, '\0')), NGHTTP2_PROTOCOL_ERROR},
      {"HPACK garbage", frame(NGHTTP2_HEADERS, 5, 1, "\xff\xff\xff\xff\xff\xff"),
       NGHTTP2_COMPRESSION_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Http2Session server(handler_);
    Client client;
    // Settles the handshake first, so the only thing the server can object to is the frame sent
    // next.
    client.pump(server);  // preface and SETTINGS both ways
    client.sendRaw(c.bytes);
    client.pump(server);
    EXPECT_TRUE(client.goaway);
    EXPECT_EQ(client.goawayCode, c.code);
    EXPECT_TRUE(server.finished());
  }
}

// The error code of the first GOAWAY among frames, or -1 when there is none.
int64_t goawayCode(const ByteBuffer& out) {
  const uint8_t* p = out.data();
  // A frame header is nine bytes, and anything shorter at the end is not read. An empty buffer
  // skips the loop and gives -1.
  for (size_t at = 0; at + 9 <= out.size();) {
    const size_t len = (size_t{p[at]} << 16) | (size_t{p[at + 1]} << 8) | p[at + 2];
    // The payload starts with four bytes of last stream id, so the error code lies at offsets 13
    // to 16 from the start of the frame. The 64-bit result keeps -1 apart from every 32-bit code.
    if (p[at + 3] == NGHTTP2_GOAWAY && at + 9 + 8 <= out.size())
      return (int64_t{p[at + 13]} << 24) | (p[at + 14] << 16) | (p[at + 15] << 8) | p[at + 16];
    at += 9 + len;
  }
  return -1;
}

// Whether frames hold a HEADERS frame on stream id.
bool hasHeaders(const ByteBuffer& out, uint32_t id) {
  const uint8_t* p = out.data();
  for (size_t at = 0; at + 9 <= out.size();) {
    const size_t len = (size_t{p[at]} << 16) | (size_t{p[at + 1]} << 8) | p[at + 2];
    const uint32_t stream =
        (uint32_t{p[at + 5]} << 24) | (p[at + 6] << 16) | (p[at + 7] << 8) | p[at + 8];
    if (p[at + 3] == NGHTTP2_HEADERS && stream == id) return true;
    at += 9 + len;
  }
  return false;
}

// What the peer sends on streams after it has ended them, on streams below one
// it opened, and in PRIORITY frames, which the library forgets or leaves
// unchecked; and what it may still send there. Each exchange runs with its bytes
// in whole reads and again one byte at a time.
TEST_F(Http2SessionTest, FramesOnStreamsThePeerEndedAreConnectionErrors) {
  const std::string preface = std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                              frame(NGHTTP2_SETTINGS, 0, 0, "");
  // GET https / with :authority x, from the static table without indexing.
  const std::string get = std::string("\x82\x87\x84\x01\x01", 5) + "x";
  const uint8_t kHead = NGHTTP2_FLAG_END_HEADERS;
  const uint8_t kEnd = NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM;
  auto request = [&](uint32_t id, bool end = true) {
    return frame(NGHTTP2_HEADERS, end ? kEnd : kHead, id, get);
  };
  auto data = [](uint32_t id) { return frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, id, "abc"); };
  auto reset = [](uint32_t id) {
    return frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x8", 4));
  };
  auto priority = [](uint32_t id, char dependency) {
    return frame(NGHTTP2_PRIORITY, 0, id, std::string("\0\0\0", 3) + dependency + "\x10");
  };
  const std::string malformed = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
                                      get + '\0' +
                                          "\x0a"
                                          "connection\x05"
                                          "close");
  const std::string trailers =
      frame(NGHTTP2_HEADERS, kEnd, 1, std::string("\0\x03x-t\x01", 6) + "1");
  std::string streams601;  // 1 to 1201: the first is no longer known
  for (uint32_t id = 1; id <= 1201; id += 2) streams601 += request(id);
  struct Case {
    const char* what;
    std::vector<std::string> reads;  // output is taken after each
    int64_t goaway;                  // -1: none
    uint32_t answered = 0;           // a stream that must have been answered
  };
  const Case cases[] = {
      {"DATA after the peer's RST_STREAM",
       {request(1, false) + reset(1) + data(1)},
       NGHTTP2_STREAM_CLOSED},
      {"HEADERS after the peer's RST_STREAM",
       {request(1, false) + reset(1) + request(1)},
       NGHTTP2_STREAM_CLOSED},
      {"DATA on a stream closed both ways", {request(1), data(1)}, NGHTTP2_STREAM_CLOSED, 1},
      {"HEADERS on a stream closed both ways", {request(1), request(1)}, NGHTTP2_STREAM_CLOSED, 1},
      {"DATA after END_STREAM, in the same read", {request(1) + data(1)}, NGHTTP2_STREAM_CLOSED},
      {"a new stream below one already opened", {request(5) + request(3)}, NGHTTP2_PROTOCOL_ERROR},
      {"PRIORITY on stream 0", {priority(0, 1)}, NGHTTP2_PROTOCOL_ERROR},
      {"PRIORITY depending on its own stream", {priority(1, 1)}, NGHTTP2_PROTOCOL_ERROR},
      {"DATA on a stream ended 600 streams ago", {streams601, data(1201)}, NGHTTP2_STREAM_CLOSED},
      // What stays allowed.
      {"PRIORITY on other streams, closed or idle",
       {request(1), priority(1, 3) + priority(7, 0)},
       -1,
       1},
      {"WINDOW_UPDATE and RST_STREAM after the stream closed",
       {request(1), frame(NGHTTP2_WINDOW_UPDATE, 0, 1, std::string("\0\0\x10\0", 4)) + reset(1)},
       -1,
       1},
      {"DATA on a stream the server reset", {malformed, data(1), request(3)}, -1, 3},
      {"a body, then trailers",
       {request(1, false) + frame(NGHTTP2_DATA, 0, 1, "abc"), trailers},
       -1,
       1},
      {"DATA on a stream no longer known", {streams601, data(1) + request(1203)}, -1, 1203},
  };
  for (const bool byteByByte : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (byteByByte ? ", one byte at a time" : ""));
      Http2Session server(handler_);
      ByteBuffer out;
      bool alive = true;
      for (size_t i = 0; i < c.reads.size(); ++i) {
        const std::string bytes = (i == 0 ? preface : "") + c.reads[i];
        if (byteByByte) {
          for (char b : bytes) alive = alive && server.receive(std::string_view(&b, 1));
        } else {
          alive = alive && server.receive(bytes);
        }
        server.produce(out, 1 << 24);
      }
      EXPECT_TRUE(alive);
      EXPECT_EQ(goawayCode(out), c.goaway);
      EXPECT_EQ(server.finished(), c.goaway >= 0);
      if (c.answered != 0) {
        EXPECT_TRUE(hasHeaders(out, c.answered));
      }
    }
  }
}

TEST_F(Http2SessionTest, FloodsEndTheConnection) {
  const std::string preface = std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                              frame(NGHTTP2_SETTINGS, 0, 0, "");
  const std::string get("\x82\x87\x84", 3);  // GET https / from the static table
  std::string rapidReset, continuations, pings;
  // Client streams have odd ids, so this runs over 1, 3 and so on up to 2199, which makes 1100
  // streams.
  for (uint32_t id = 1; id < 2 * 1100; id += 2) {
    rapidReset +=
        frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id, get);
    // The length is given because the payload begins with zero bytes, at which a string built from
    // the literal alone would stop.
    rapidReset += frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x8", 4));
  }
  // END_HEADERS is left out here and in each CONTINUATION frame, so the header block is never
  // complete.
  continuations = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, get);
  for (int i = 0; i < 20; ++i) continuations += frame(NGHTTP2_CONTINUATION, 0, 1, "");
  for (int i = 0; i < 1100; ++i) pings += frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
  struct Case {
    const char* what;
    std::string bytes;
    int64_t goaway;  // -1: dropped at once, without a word
  };
  const Case cases[] = {
      {"streams opened and reset at once, over and over", rapidReset, NGHTTP2_INTERNAL_ERROR},
      {"a header block in endless CONTINUATION frames", continuations, -1},
      {"PINGs from a peer that reads no ACKs", pings, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Http2Session server(handler_);
    ASSERT_TRUE(server.receive(preface));
    // All of it arrives before the server writes anything.
    const bool alive = server.receive(c.bytes);
    // True means the session still has a GOAWAY to write; false means it was dropped with nothing
    // more to say.
    EXPECT_EQ(alive, c.goaway >= 0);
    ByteBuffer out;
    // The return value is not checked, since the cases differ in it; what counts is whether a
    // GOAWAY is in the buffer.
    server.produce(out, 1 << 24);
    EXPECT_EQ(goawayCode(out), c.goaway);
    EXPECT_TRUE(server.finished());
  }
}

TEST_F(Http2SessionTest, APeerThatIsNotHttp2IsDroppedAtOnce) {
  Http2Session server(handler_);
  // The first byte already differs from the HTTP/2 client preface, which begins with PRI, so no
  // frame is ever parsed.
  EXPECT_FALSE(server.receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(server.finished());
  ByteBuffer out;
  EXPECT_FALSE(server.produce(out, 1 << 16));
}

}  // namespace
}  // namespace qk::http
