// The HTTP/2 server protocol engine of one connection, without any I/O: bytes from
// the peer go in through receive(), bytes for the peer come out of produce(). Each
// stream runs the Handler when its request headers are complete and streams the
// Body under HTTP/2 flow control. Not thread-safe: one connection, one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "server/block_pool.h"
#include "server/body_cursor.h"

struct nghttp2_session;

namespace qk::http {

// Streams a peer may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
inline constexpr uint32_t kHttp2MaxConcurrentStreams = 250;
// Largest decoded request header list (RFC 7541 size: name + value + 32 per field)
// that is kept; a larger one is answered 431. The same bound as an HTTP/1.x head.
inline constexpr uint32_t kHttp2MaxHeaderListSize = 1052672;

// A growable byte buffer that does not zero what it adds, for output frames.
class ByteBuffer {
 public:
  const uint8_t* data() const { return data_.get(); }
  uint8_t* data() { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // Extends the buffer by n bytes and returns where they start (uninitialised).
  uint8_t* grow(size_t n);
  void append(const void* p, size_t n);
  // Makes room for n more bytes without adding them: the room starts at
  // data() + size() and stays in place until the buffer grows past it.
  void reserve(size_t n);
  // Drops everything after the first n bytes.
  void truncate(size_t n) {
    if (n < size_) size_ = n;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class Http2Session {
 public:
  // The handler must outlive the session.
  explicit Http2Session(const Handler& handler);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Takes bytes read from the peer; handlers of completed requests run inside.
  // False when the connection must be dropped at once (not HTTP/2 at all, or a
  // flood): nothing more will be produced.
  bool receive(const uint8_t* data, size_t size);
  bool receive(std::string_view bytes) {
    return receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  // Appends frames ready to go to out, stopping once out holds at least target
  // bytes (it may then exceed target by up to one frame). False on a fatal
  // session failure, after which the connection must be dropped.
  bool produce(ByteBuffer& out, size_t target);

  // Whether the session still expects input, or has output to produce. When
  // neither, the connection is over (both sides said GOAWAY, or a protocol error
  // was answered with GOAWAY) once the last output is written.
  bool wantRead() const;
  bool wantWrite() const;
  bool finished() const { return dead_ || (!wantRead() && !wantWrite()); }

 private:
  friend struct Http2SessionProbe;  // the tests' view of the open streams
  struct Stream;
  struct Callbacks;

  Stream* acquireStream();
  void releaseStream(Stream* s);
  void respond(Stream& s);
  void submitResponse(Stream& s, bool head);
  // Submits the head built in s, and the body of its response when sendBody.
  void submitHead(Stream& s, bool sendBody);
  // Submits s's response, an answer the reply memo gave again, from the field
  // list kept beside that answer, with the current Date; false when s's answer
  // is not such an answer or nothing is kept beside it (s is then as it was).
  bool submitKept(Stream& s);
  // Keeps the field list just submitted for s beside the answer the reply memo
  // keeps of it (or gave again as it), if any.
  void keepSubmitted(const Stream& s);
  // Looks at the head of the peer's frame just read (with a PRIORITY frame's
  // dependency) before nghttp2 does; the code of the connection error it is, or 0.
  uint32_t checkPeerFrame(const uint8_t* head);
  // Puts the payload of the DATA frame of s about to start at out_'s end into
  // place, reading it and the next frames' payloads of the same file region
  // ahead in one go; false when that is not done (the bytes are then copied
  // as usual).
  bool placeFromReadAhead(Stream& s, size_t length);

  const Handler& handler_;
  BlockPool pool_;  // the library's allocations
  nghttp2_session* session_ = nullptr;
  ByteBuffer* out_ = nullptr;  // the buffer produce() is filling
  size_t target_ = 0;
  // File bytes of one stream read ahead by produce() into out_'s room, each
  // frame's payload where that frame will put it, a frame head apart: valid
  // while the next frame out_ takes is that stream's. Non-incremental streams
  // (the default) go out one after another, so a body's frames usually follow
  // each other.
  struct ReadAhead {
    const Stream* stream = nullptr;  // null: nothing read ahead
    const uint8_t* base = nullptr;   // out_->data() when read
    size_t at = 0;                   // where the next payload place starts in out_
    BodyCursor::Position from;       // the body position read from there
    uint64_t bytes = 0;              // read ahead from there on
  } ahead_;
  // The peer's frames as far as their heads tell, for the checks nghttp2 does
  // not make here: it forgets a stream once closed (RFC 7540 priorities are off,
  // and it keeps closed streams only for their tree) and checks nothing in a
  // PRIORITY frame but its length. Fixed in size whatever the streams: two bits
  // for each of the last kKnownStreams streams the peer could have opened.
  struct PeerFrames {
    static constexpr uint32_t kKnownStreams = 512;
    enum class State : uint8_t { unused = 0, open = 1, done = 2 };  // done: it sent its end
    size_t skip = 24;  // bytes still to pass before the next frame head (first the preface)
    size_t have = 0;   // bytes of head taken
    size_t need = 9;   // the frame head, and a PRIORITY frame's dependency
    uint8_t head[13] = {};
    bool stopped = false;    // a connection error was found: no more heads are read
    int32_t lastOpened = 0;  // the highest stream the peer opened
    uint64_t states[kKnownStreams / 32] = {};
    State state(int32_t id) const {
      const uint32_t i = (static_cast<uint32_t>(id) >> 1) % kKnownStreams;
      return static_cast<State>((states[i / 32] >> (i % 32 * 2)) & 3);
    }
    void set(int32_t id, State st) {
      const uint32_t i = (static_cast<uint32_t>(id) >> 1) % kKnownStreams;
      uint64_t& word = states[i / 32];
      word = (word & ~(uint64_t{3} << (i % 32 * 2))) | (static_cast<uint64_t>(st) << (i % 32 * 2));
    }
  } peer_;
  std::vector<std::unique_ptr<Stream>> streams_;  // every Stream object made
  std::vector<Stream*> idle_;                     // those free for reuse
  Stream* heading_ = nullptr;  // the stream whose request head is arriving, if any
  size_t open_ = 0;            // streams open now
  bool dead_ = false;
  uint64_t receivedAt_ = 0;  // of the bytes being received
};

}  // namespace qk::http
