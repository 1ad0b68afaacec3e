#include "server/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/file.h"
#include "base/text.h"
#include "http/date.h"
#include "server/body_cursor.h"

namespace qk::http {

// The least a ByteBuffer holds once it holds anything: one full frame.
constexpr size_t kLeastBufferCapacity = 16 * 1024;

uint8_t* ByteBuffer::grow(size_t n) {
  if (capacity_ - size_ < n) {
    size_t cap = std::max<size_t>(capacity_ * 2, kLeastBufferCapacity);
    while (cap - size_ < n) cap *= 2;
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = cap;
  }
  uint8_t* at = data_.get() + size_;
  size_ += n;
  return at;
}

void ByteBuffer::reserve(size_t n) {
  const size_t size = size_;
  grow(n);
  size_ = size;
}

void ByteBuffer::append(const void* p, size_t n) {
  if (n > 0) std::memcpy(grow(n), p, n);
}

namespace {

// Header fields that only describe an HTTP/1.x connection and must not appear in
// an HTTP/2 message (RFC 9113, 8.2.2).
bool connectionSpecific(std::string_view name) {
  switch (name.size()) {  // most names are ruled out by their length alone
    case 2:
      return equalFold(name, "TE");
    case 7:
      return equalFold(name, "Upgrade");
    case 10:
      return equalFold(name, "Connection") || equalFold(name, "Keep-Alive");
    case 16:
      return equalFold(name, "Proxy-Connection");
    case 17:
      return equalFold(name, "Transfer-Encoding");
    default:
      return false;
  }
}

// The eight bytes at s lower-cased, written at p.
inline void lower8(char* p, const char* s) {
  uint64_t x;
  std::memcpy(&x, s, 8);
  x = lowerAsciiWord(x);
  std::memcpy(p, &x, 8);
}

// Writes name lower-cased at p, eight bytes at a time (the last eight overlapping
// the ones before); returns the end.
char* putLower(char* p, std::string_view name) {
  const char* s = name.data();
  const size_t n = name.size();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) p[i] = lowerAscii(s[i]);
    return p + n;
  }
  for (size_t i = 0; i + 8 < n; i += 8) lower8(p + i, s + i);
  lower8(p + n - 8, s + n - 8);
  return p + n;
}

// Request storage grown past these sizes by one hostile request is released
// instead of kept for the next stream.
constexpr size_t kKeptHeaderFields = 64;
constexpr size_t kKeptStringCapacity = 8 * 1024;

// Every frame starts with a head of this length (RFC 9113, 4.1).
constexpr size_t kFrameHeadLength = 9;
// The largest frame a peer must accept without asking (SETTINGS_MAX_FRAME_SIZE's
// initial value, RFC 9113, 6.5.2).
constexpr size_t kDefaultMaxFrameSize = 16384;
// The largest DATA payload sent: with its head a frame is kDefaultMaxFrameSize.
constexpr uint64_t kFullFramePayload = kDefaultMaxFrameSize - kFrameHeadLength;
// The most DATA frames whose payloads one read ahead places at once.
constexpr size_t kReadAheadFrames = 16;
// The slot of the kept answers' renderings that holds the fields of an HTTP/2
// reply as they go to the encoder, but Date: each lower-case name followed by
// its value, the lengths their sizes.
constexpr size_t kFieldsSlot = 1;

// The library's defaults for the incoming RST_STREAM rate (a burst, then a
// number a second) and the CONTINUATION frames of one header block, set anyway
// (see Http2Session's constructor).
constexpr uint64_t kStreamResetBurst = 1000;
constexpr uint64_t kStreamResetRate = 33;
constexpr size_t kMaxContinuations = 8;

void trimString(std::string& s) {
  if (s.capacity() > kKeptStringCapacity) s = std::string();
  s.clear();
}

}  // namespace

struct Http2Session::Stream {
  int32_t id = 0;
  Request req;
  Response resp;
  std::string target;     // :path
  std::string authority;  // :authority
  size_t headerBytes = 0;
  bool tooLarge = false;
  bool bodyComing = false;  // the head is in, the request's end is not

  // Where the body goes on from, and how much of it is still to go.
  BodyCursor body;
  uint64_t remaining = 0;

  // The response head as nghttp2 reads it (not copied: it lives until close).
  std::string names;  // lower-cased header names, back to back
  std::vector<nghttp2_nv> nv;
  char status[4] = {};

  // Frees what only the handler needed, keeping small buffers for reuse.
  void dropRequest() {
    if (req.headers.size() > kKeptHeaderFields)
      req.headers = HeaderMap();
    else
      req.headers.clear();
    trimString(target);
    trimString(authority);
  }

  void reset() {
    id = 0;
    req.method.clear();
    req.path.clear();
    req.rawPath.clear();
    req.rawQuery.clear();
    dropRequest();
    resp.clear();
    headerBytes = 0;
    tooLarge = false;
    bodyComing = false;
    body = BodyCursor();
    remaining = 0;
    names.clear();
    nv.clear();
  }
};

// nghttp2's callbacks; user_data is the Http2Session.
struct Http2Session::Callbacks {
  static Http2Session& self(void* userData) { return *static_cast<Http2Session*>(userData); }

  static bool isRequestHeaders(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static Stream* stream(nghttp2_session* session, int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // The stream whose request head is arriving: header blocks never interleave,
  // so every field of a block belongs to the stream its HEADERS frame began,
  // which is kept at hand instead of looked up again for each field.
  static Stream* heading(nghttp2_session* session, int32_t id, void* ud) {
    Stream* s = self(ud).heading_;
    return s != nullptr && s->id == id ? s : stream(session, id);
  }

  // Nothing may be thrown through nghttp2's C frames: running out of memory
  // fails the session, and the connection is dropped.
  template <class F>
  static int guarded(F&& f) noexcept {
    try {
      return f();
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    if (!isRequestHeaders(frame)) return 0;  // trailers are read and ignored
    return guarded([&] {
      Stream* s = self(ud).acquireStream();
      s->id = frame->hd.stream_id;
      if (nghttp2_session_set_stream_user_data(session, s->id, s) != 0)
        self(ud).releaseStream(s);
      else
        self(ud).heading_ = s;
      return 0;
    });
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLen, const uint8_t* value, size_t valueLen, uint8_t /*flags*/,
                      void* ud) {
    if (!isRequestHeaders(frame)) return 0;
    Stream* s = heading(session, frame->hd.stream_id, ud);
    if (s == nullptr || s->tooLarge) return 0;
    // Counted as RFC 7541 counts a header list, so that a compressed block that
    // expands enormously is still bounded.
    s->headerBytes += nameLen + valueLen + 32;
    if (s->headerBytes > kHttp2MaxHeaderListSize) {
      s->tooLarge = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), nameLen);
    std::string_view v(reinterpret_cast<const char*>(value), valueLen);
    if (!n.empty() && n.front() == ':') {
      return guarded([&] {
        if (n == ":method")
          s->req.method.assign(v);
        else if (n == ":path")
          s->target.assign(v);
        else if (n == ":authority")
          s->authority.assign(v);
        return 0;
      });
    }
    return guarded([&] {
      s->req.headers.add(n, v);
      return 0;
    });
  }

  // A request is answered once it is complete: at the end of its head, or of
  // its body when one comes. Some clients (curl 7.88) stop sending a body once
  // the response has ended, and wait for ever for a window they would take; a
  // RST_STREAM with NO_ERROR after the response (RFC 9113, 8.1) fails their
  // upload instead. The body is drained meanwhile, its window given back.
  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    Stream* s;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (isRequestHeaders(frame)) {
      s = heading(session, frame->hd.stream_id, ud);
      self(ud).heading_ = nullptr;  // the head is complete
      if (s == nullptr) return 0;
      if (!ends) {
        s->bodyComing = true;
        return 0;
      }
    } else {
      // The body's last DATA frame, or trailers.
      if (!ends || (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS)) return 0;
      s = stream(session, frame->hd.stream_id);
      if (s == nullptr || !s->bodyComing) return 0;
      s->bodyComing = false;
    }
    return guarded([&] {
      self(ud).respond(*s);
      return 0;
    });
  }

  static int onStreamClose(nghttp2_session* session, int32_t id, uint32_t /*errorCode*/, void* ud) {
    if (Stream* s = stream(session, id)) self(ud).releaseStream(s);
    return 0;
  }

  // Says how much of the body goes into the next DATA frame; sendData copies it
  // straight into the output buffer. A full frame is 16384 bytes with its head,
  // the payload of one TLS record, so runs of full frames fill records exactly.
  static ssize_t readBody(nghttp2_session* /*session*/, int32_t /*id*/, uint8_t* /*buf*/,
                          size_t length, uint32_t* flags, nghttp2_data_source* source,
                          void* /*ud*/) {
    const Stream* s = static_cast<const Stream*>(source->ptr);
    const uint64_t n = std::min<uint64_t>({length, s->remaining, kFullFramePayload});
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == s->remaining) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int sendData(nghttp2_session* /*session*/, nghttp2_frame* frame, const uint8_t* frameHead,
                      size_t length, nghttp2_data_source* source, void* ud) {
    Http2Session& session = self(ud);
    Stream* s = static_cast<Stream*>(source->ptr);
    ByteBuffer& out = *session.out_;
    return guarded([&] {
      const size_t mark = out.size();
      const size_t padLen = frame->data.padlen;
      if (padLen == 0 && session.placeFromReadAhead(*s, length)) {
        std::memcpy(out.data() + mark, frameHead, kFrameHeadLength);
        return out.size() >= session.target_ ? int{NGHTTP2_ERR_PAUSE} : 0;
      }
      out.append(frameHead, kFrameHeadLength);
      if (padLen > 0) *out.grow(1) = static_cast<uint8_t>(padLen - 1);
      if (!s->body.copy(reinterpret_cast<char*>(out.grow(length)), length)) {
        // The frame is taken back whole; the stream alone is reset.
        out.truncate(mark);
        return int{NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE};
      }
      s->remaining -= length;
      if (padLen > 1) std::memset(out.grow(padLen - 1), 0, padLen - 1);
      return out.size() >= session.target_ ? int{NGHTTP2_ERR_PAUSE} : 0;
    });
  }
};

Http2Session::Http2Session(const Handler& handler) : handler_(handler) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    dead_ = true;
    return;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cbs, Callbacks::sendData);
  // Closed streams are not kept for the RFC 7540 priority tree: their memory is
  // returned at once (what the peer may still send on them is checked by
  // receive(), from two bits per stream). The library's own limits stay on:
  // queued ACKs (1000) and SETTINGS entries (32). The incoming RST_STREAM rate
  // (against rapid reset, CVE-2023-44487) and the CONTINUATION frames per header
  // block (CVE-2024-28182) are set here at the library's defaults, so that a
  // build against an nghttp2 without these protections fails to link instead of
  // silently going without.
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_stream_reset_rate_limit(opt, kStreamResetBurst, kStreamResetRate);
  nghttp2_option_set_max_continuations(opt, kMaxContinuations);
  // Request body DATA is consumed as it arrives and its window is given back
  // (the default automatic WINDOW_UPDATE): bodies are drained, never stored,
  // and the response goes when the body has ended.
  // The library allocates and frees a handful of small blocks for every stream;
  // they come from the session's own free lists.
  nghttp2_mem mem{};
  mem.mem_user_data = &pool_;
  mem.malloc = [](size_t size, void* pool) {
    return static_cast<BlockPool*>(pool)->allocate(size);
  };
  mem.free = [](void* p, void* pool) { static_cast<BlockPool*>(pool)->release(p); };
  mem.calloc = [](size_t n, size_t size, void* pool) {
    return static_cast<BlockPool*>(pool)->allocateZeroed(n, size);
  };
  mem.realloc = [](void* p, size_t size, void* pool) {
    return static_cast<BlockPool*>(pool)->reallocate(p, size);
  };
  int rv = nghttp2_session_server_new3(&session_, cbs, this, opt, &mem);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  if (rv != 0) {
    session_ = nullptr;
    dead_ = true;
    return;
  }
  // Streams are scheduled by RFC 9218 priorities, not the RFC 7540 tree: a
  // stream without a priority field is non-incremental and goes out whole before
  // the next of its urgency (a player's segment before its next request), and the
  // library keeps no tree.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHttp2MaxHeaderListSize},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
    dead_ = true;
}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

bool Http2Session::receive(const uint8_t* data, size_t size) {
  if (dead_) return false;
  // Errors that come back here (a preface that is not HTTP/2, a flood, memory)
  // leave nothing worth saying; protocol errors inside frames are answered with
  // GOAWAY by the library and show as finished() once it is written.
  receivedAt_ = arrivalClock();
  // The frame heads are read first: the input goes to the library whole unless
  // a frame is a connection error, which then gets only the input before it.
  PeerFrames& peer = peer_;
  for (size_t at = 0; !peer.stopped;) {
    if (peer.skip >= size - at) {
      peer.skip -= size - at;
      break;
    }
    at += peer.skip;
    const uint8_t* h = data + at;
    size_t headLength = 9;  // and a PRIORITY frame's dependency
    size_t start = at;      // where the frame starts in this input
    if (peer.have == 0 && size - at >= 13) {
      if (h[3] == NGHTTP2_PRIORITY && (h[0] | h[1]) == 0 && h[2] == 5) headLength = 13;
      at += headLength;
    } else {
      // A head across reads is gathered; the part that came in earlier reads
      // stays with the library as an unfinished frame.
      const size_t n = std::min(peer.need - peer.have, size - at);
      std::memcpy(peer.head + peer.have, h, n);
      peer.have += n;
      at += n;
      peer.skip = 0;
      if (peer.have < peer.need) break;
      h = peer.head;
      if (peer.need == 9 && h[3] == NGHTTP2_PRIORITY && (h[0] | h[1]) == 0 && h[2] == 5) {
        peer.need = 13;
        continue;
      }
      headLength = peer.have;
      start = at >= headLength ? at - headLength : 0;
      peer.have = 0;
      peer.need = 9;
    }
    peer.skip = ((size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2]) - (headLength - 9);
    if (const uint32_t error = checkPeerFrame(h); error != 0) {
      peer.stopped = true;
      if (nghttp2_session_mem_recv(session_, data, start) < 0 ||
          nghttp2_session_terminate_session(session_, error) != 0)
        dead_ = true;
      return !dead_;
    }
  }
  if (nghttp2_session_mem_recv(session_, data, size) < 0) dead_ = true;
  return !dead_;
}

uint32_t Http2Session::checkPeerFrame(const uint8_t* h) {
  PeerFrames& peer = peer_;
  const uint8_t type = h[3];
  const bool endStream = (h[4] & NGHTTP2_FLAG_END_STREAM) != 0;
  const int32_t id = static_cast<int32_t>(((uint32_t{h[5]} & 0x7f) << 24) | (uint32_t{h[6]} << 16) |
                                          (uint32_t{h[7]} << 8) | h[8]);
  if (type == NGHTTP2_PRIORITY) {
    // RFC 9113 still asks for these of a PRIORITY frame, deprecated as it is.
    // A stream depending on itself is a stream error, taken for the whole
    // connection as nghttp2 takes it with the priority tree on.
    if (id == 0) return NGHTTP2_PROTOCOL_ERROR;
    const int32_t dependency = static_cast<int32_t>(
        ((uint32_t{h[9]} & 0x7f) << 24) | (uint32_t{h[10]} << 16) | (uint32_t{h[11]} << 8) | h[12]);
    const bool whole = (h[0] | h[1]) == 0 && h[2] == 5;  // else the library's size error
    return whole && dependency == id ? NGHTTP2_PROTOCOL_ERROR : 0;
  }
  if (type != NGHTTP2_HEADERS && type != NGHTTP2_DATA && type != NGHTTP2_RST_STREAM) return 0;
  // Stream 0 and even streams are the library's to refuse.
  if (id == 0 || (id & 1) == 0) return 0;
  if (id > peer.lastOpened) {
    if (type != NGHTTP2_HEADERS) return 0;  // an idle stream: the library refuses it
    // The streams skipped are closed unused (RFC 9113, 5.1.1).
    const uint32_t skipped = static_cast<uint32_t>(id - peer.lastOpened) / 2;
    if (skipped >= PeerFrames::kKnownStreams) {
      std::fill(std::begin(peer.states), std::end(peer.states), uint64_t{0});
    } else {
      for (int32_t unused = peer.lastOpened + 2; unused < id; unused += 2)
        peer.set(unused, PeerFrames::State::unused);
    }
    peer.lastOpened = id;
    peer.set(id, endStream ? PeerFrames::State::done : PeerFrames::State::open);
    return 0;
  }
  // Streams long closed are forgotten: frames on them go to the library, which
  // ignores them.
  if (static_cast<uint32_t>(peer.lastOpened - id) / 2 >= PeerFrames::kKnownStreams) return 0;
  const PeerFrames::State state = peer.state(id);
  if (state == PeerFrames::State::done && type != NGHTTP2_RST_STREAM) {
    // After its END_STREAM or RST_STREAM (RFC 9113, 5.1); a stream error after
    // RST_STREAM, taken for the whole connection.
    return NGHTTP2_STREAM_CLOSED;
  }
  if (state == PeerFrames::State::unused) {
    // A new stream below one already opened (RFC 9113, 5.1.1); anything else on
    // a stream closed unused is ignored, as the library does.
    return type == NGHTTP2_HEADERS ? NGHTTP2_PROTOCOL_ERROR : 0;
  }
  // Open on the peer's side, perhaps closed on ours (reset, or answered in
  // full): the library reads on or ignores it.
  if (endStream || type == NGHTTP2_RST_STREAM) peer.set(id, PeerFrames::State::done);
  return 0;
}

bool Http2Session::placeFromReadAhead(Stream& s, size_t length) {
  ByteBuffer& out = *out_;
  BodyCursor& body = s.body;
  const uint64_t inRegion = body.fileBytesHere();
  if (inRegion == 0 || length == 0) return false;
  if (length > inRegion) return false;  // a frame across pieces
  constexpr size_t kFrame = kFrameHeadLength + kFullFramePayload;
  const size_t payloadAt = out.size() + kFrameHeadLength;
  const bool ready = ahead_.stream == &s && ahead_.base == out.data() && ahead_.at == payloadAt &&
                     ahead_.from == body.position() && ahead_.bytes >= length;
  if (!ready) {
    // The frames produce() will still add before its target, as far as the
    // region and the peer's flow-control windows go.
    const size_t room = target_ > out.size() ? target_ - out.size() : 1;
    const uint64_t frames = std::min<uint64_t>((room + kFrame - 1) / kFrame, kReadAheadFrames);
    const int32_t streamWindow = nghttp2_session_get_stream_remote_window_size(session_, s.id);
    const int32_t connWindow = nghttp2_session_get_remote_window_size(session_);
    uint64_t want = std::min<uint64_t>(frames * kFullFramePayload, inRegion);
    want = std::min<uint64_t>(
        want, static_cast<uint64_t>(std::max(std::min(streamWindow, connWindow), int32_t{0})));
    want = std::max<uint64_t>(want, length);
    const size_t slots = static_cast<size_t>((want + kFullFramePayload - 1) / kFullFramePayload);
    out.reserve(slots * kFrame);
    uint8_t* room0 = out.data() + payloadAt;
    ReadSlice slice[kReadAheadFrames];
    for (size_t i = 0; i < slots; ++i) {
      const uint64_t left = want - i * kFullFramePayload;
      slice[i] = {reinterpret_cast<char*>(room0 + i * kFrame),
                  static_cast<size_t>(std::min<uint64_t>(left, kFullFramePayload))};
    }
    size_t got = 0;
    if (!body.readAhead(slice, slots, got) || got < length) {
      ahead_.stream = nullptr;
      return false;  // the frame is copied as usual, which reports the failure
    }
    ahead_ = {&s, out.data(), payloadAt, body.position(), got};
  }
  out.grow(kFrameHeadLength + length);  // the head goes in by the caller; the payload is in place
  body.skip(length);
  s.remaining -= length;
  if (length == kFullFramePayload && ahead_.bytes > length) {
    ahead_.at += kFrame;
    ahead_.from = body.position();
    ahead_.bytes -= length;
  } else {
    ahead_.stream = nullptr;  // a shorter frame: what follows is not in place
  }
  return true;
}

bool Http2Session::produce(ByteBuffer& out, size_t target) {
  if (dead_) return false;
  out_ = &out;
  target_ = target;
  ahead_.stream = nullptr;
  while (out.size() < target) {
    const uint8_t* bytes = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &bytes);
    if (n < 0) {
      dead_ = true;
      break;
    }
    if (n == 0) break;        // nothing ready, or sendData paused on a full buffer
    ahead_.stream = nullptr;  // other frames take the room read ahead
    out.append(bytes, static_cast<size_t>(n));
  }
  out_ = nullptr;
  return !dead_;
}

bool Http2Session::wantRead() const { return !dead_ && nghttp2_session_want_read(session_) != 0; }

bool Http2Session::wantWrite() const { return !dead_ && nghttp2_session_want_write(session_) != 0; }

Http2Session::Stream* Http2Session::acquireStream() {
  Stream* s;
  if (!idle_.empty()) {
    s = idle_.back();
    idle_.pop_back();
  } else {
    streams_.push_back(std::make_unique<Stream>());
    s = streams_.back().get();
  }
  ++open_;
  return s;
}

void Http2Session::releaseStream(Stream* s) {
  if (heading_ == s) heading_ = nullptr;
  s->reset();
  idle_.push_back(s);
  --open_;
}

void Http2Session::respond(Stream& s) {
  Request& r = s.req;
  Response& w = s.resp;
  r.versionMajor = 2;
  r.versionMinor = 0;
  r.receivedAt = receivedAt_;
  // :authority stands for the Host header of HTTP/1.1 (RFC 9113, 8.3.1).
  if (!s.authority.empty()) r.headers.set("Host", s.authority);
  const bool connect = r.method == "CONNECT";
  const std::string& target = connect && s.target.empty() ? s.authority : s.target;
  if (s.tooLarge) {
    ownErrorReply(w, 431);
    finishReply(w, r, ReplyKind::answer);
  } else if (!parseTarget(target, connect, r)) {
    ownErrorReply(w, 400);
    finishReply(w, r, ReplyKind::answer);
  } else {
    try {
      http::respond(handler_, w, r);
      if (submitKept(s)) {
        s.dropRequest();
        return;
      }
      unfoldReply(w, r);
    } catch (...) {
      // A handler that fails costs its stream only.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
      s.dropRequest();
      return;
    }
  }
  submitResponse(s, r.method == "HEAD");
  keepSubmitted(s);
  s.dropRequest();
}

bool Http2Session::submitKept(Stream& s) {
  if (!s.resp.replayed()) return false;
  const KeptAnswer::Rendering& kept = s.resp.kept()->renderings[kFieldsSlot];
  if (!kept.set) return false;
  const std::string& date = currentDate();
  // Names and values go into one buffer, filled before any pointer is taken.
  s.names.assign(kept.bytes);
  s.names.append(date);
  std::memcpy(s.status, "200", 3);
  constexpr uint8_t kNoCopy = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  auto bytes = [](const char* p) {
    return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(p));
  };
  s.nv.clear();
  s.nv.push_back({bytes(":status"), bytes(s.status), 7, 3, kNoCopy});
  const char* at = s.names.data();
  for (const auto& [name, value] : kept.lengths) {
    s.nv.push_back({bytes(at), bytes(at + name), name, value, kNoCopy});
    at += name + value;
  }
  s.nv.push_back({bytes("date"), bytes(at), 4, date.size(), kNoCopy});
  submitHead(s, bodyAllowedForStatus(s.resp.status()) && s.resp.body().size() > 0);
  return true;
}

void Http2Session::keepSubmitted(const Stream& s) {
  // Kept when the reply has a status of 200 and its last field is Date (put in
  // afresh on each answer).
  KeptAnswer* kept = s.resp.kept();
  if (kept == nullptr || s.resp.status() != 200 || s.nv.size() < 3) return;
  const nghttp2_nv& last = s.nv.back();
  if (std::string_view(reinterpret_cast<const char*>(last.name), last.namelen) != "date") return;
  KeptAnswer::Rendering& fields = kept->renderings[kFieldsSlot];
  fields.clear();
  for (size_t i = 1; i + 1 < s.nv.size(); ++i) {
    const nghttp2_nv& f = s.nv[i];
    fields.bytes.append(reinterpret_cast<const char*>(f.name), f.namelen);
    fields.bytes.append(reinterpret_cast<const char*>(f.value), f.valuelen);
    fields.lengths.emplace_back(static_cast<uint32_t>(f.namelen),
                                static_cast<uint32_t>(f.valuelen));
  }
  fields.set = true;
}

void Http2Session::submitResponse(Stream& s, bool head) {
  const Response& w = s.resp;
  const int status = w.status();
  const int code = status >= 100 && status <= 999 ? status : 500;
  s.status[0] = static_cast<char>('0' + code / 100);
  s.status[1] = static_cast<char>('0' + code / 10 % 10);
  s.status[2] = static_cast<char>('0' + code % 10);

  // Names go into one buffer sized first, so the pointers taken stay valid.
  size_t namesSize = 0;
  for (const HeaderMap::Field& f : w.header()) namesSize += f.name.size();
  s.names.resize(namesSize);
  constexpr uint8_t kNoCopy = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  s.nv.clear();
  s.nv.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
                  reinterpret_cast<uint8_t*>(s.status), 7, 3, kNoCopy});
  char* at = s.names.data();
  for (const HeaderMap::Field& f : w.header()) {
    if (connectionSpecific(f.name)) continue;
    char* end = putLower(at, f.name);
    s.nv.push_back({reinterpret_cast<uint8_t*>(at),
                    const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(f.value.data())),
                    f.name.size(), f.value.size(), kNoCopy});
    at = end;
  }

  submitHead(s, !head && bodyAllowedForStatus(status) && w.body().size() > 0);
}

void Http2Session::submitHead(Stream& s, bool sendBody) {
  s.body = BodyCursor(s.resp.body(), false);
  s.remaining = sendBody ? s.resp.body().size() : 0;
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = Callbacks::readBody;
  if (nghttp2_submit_response(session_, s.id, s.nv.data(), s.nv.size(),
                              sendBody ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
}

}  // namespace qk::http
