// How far a response body has gone out, and the rule by which its pieces are
// gathered: the one walk over a Body that the three senders share (sendfile on
// plain TCP, TLS chunks, HTTP/2 frame payloads). A concrete class, inlined into
// each sender: the walk costs no call of its own per piece.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "http/http.h"

namespace qk::http {

// File regions up to this size are read into the head's buffer and go out in the
// same write; larger ones go by sendfile (or chunked reads over TLS).
inline constexpr uint64_t kInlineFileBytes = 16 * 1024;
// Bytes gathered for one send, beyond which small file regions wait for what
// was gathered before them to leave.
inline constexpr size_t kGatherBytes = 64 * 1024;
// File regions from this size on are sent with the socket corked, so that
// acknowledgements do not send partly filled segments (see bench/README.md); for
// them two more system calls are nothing.
inline constexpr uint64_t kCorkedRegionBytes = 1024 * 1024;
// Over TLS a large file region goes in chunks of this size: a few TLS records,
// small enough for the buffer to stay in the cache.
inline constexpr size_t kTlsChunk = 64 * 1024;

class BodyCursor {
 public:
  // What the cursor stands at after gather().
  enum class Next {
    end,     // the body is all gathered
    flush,   // what is gathered must leave before the next small region joins it
    region,  // a large file region, to be sent on its own (region*, advance)
    failed,  // the file no longer holds what was announced
  };

  // A position in the body, to tell whether bytes read ahead start there.
  struct Position {
    const Body::Piece* piece = nullptr;
    uint64_t offset = 0;
    bool operator==(const Position&) const = default;
  };

  // No body at all.
  BodyCursor() = default;
  // body from its start; whole when it all goes in the same write as the head
  // (goesWhole). The body must not change while the cursor walks it.
  BodyCursor(const Body& body, bool whole)
      : at_(body.pieces().data()),
        end_(at_ + body.pieces().size()),
        file_(body.file()),
        whole_(whole) {}

  // Whether the whole body goes out in the same write as the head: its file
  // regions come to kInlineFileBytes at most.
  static bool goesWhole(const Body& body) {
    uint64_t fromFile = 0;
    for (const Body::Piece& p : body.pieces())
      if (p.fromFile) fromFile += p.length;
    return fromFile <= kInlineFileBytes;
  }

  bool whole() const { return whole_; }
  Position position() const { return {at_, offset_}; }

  // Appends the rest of the body to out, whatever its size (for a whole body);
  // false when the file no longer holds what was announced.
  bool appendAll(std::string& out) {
    const Body::Piece* const end = end_;
    for (const Body::Piece* p = at_; p != end; ++p) {
      if (!p->fromFile) {
        out.append(p->bytes);
      } else if (!appendFromFile(out, p->offset, p->length)) {
        return false;
      }
    }
    at_ = end;
    return true;
  }

  // Appends bytes and small file regions to out from here on, as long as out
  // stays within kGatherBytes: the many parts of a multipart reply go out as
  // they are read, never all read into memory first.
  Next gather(std::string& out) {
    for (; at_ != end_; ++at_) {
      const Body::Piece& p = *at_;
      if (!p.fromFile) {
        out.append(p.bytes);
        continue;
      }
      if (p.length > kInlineFileBytes) return Next::region;
      if (out.size() + p.length > kGatherBytes) return Next::flush;
      if (!appendFromFile(out, p.offset, p.length)) return Next::failed;
    }
    return Next::end;
  }

  // The large file region gather() stopped at: its file, where its unsent bytes
  // start there and how many they are, and whether it goes corked.
  const FileHandle* file() const { return file_; }
  uint64_t regionOffset() const { return at_->offset + offset_; }
  uint64_t regionLeft() const { return at_->length - offset_; }
  bool regionCorked() const { return at_->length >= kCorkedRegionBytes; }
  // Whether part of the region has been sent (the cursor stays in it until all is).
  bool inRegion() const { return offset_ != 0; }
  // Counts n more bytes of the region as sent, moving past it once all are.
  void advance(uint64_t n) {
    offset_ += n;
    if (offset_ == at_->length) {
      ++at_;
      offset_ = 0;
    }
  }
  // Reads the next bytes of the region (up to size, and advances past them) to
  // dst; false when the file cannot give them.
  bool readRegion(char* dst, size_t size, size_t& got) {
    got = static_cast<size_t>(std::min<uint64_t>(regionLeft(), size));
    if (file_ == nullptr || !readExactly(*file_, regionOffset(), dst, got)) return false;
    advance(got);
    return true;
  }

  // Copies the next n body bytes to dst, across pieces; false when the body or
  // the file cannot give them.
  bool copy(char* dst, size_t n) {
    while (n > 0) {
      if (at_ == end_) return false;
      const Body::Piece& p = *at_;
      const uint64_t left = p.size() - offset_;
      if (left == 0) {
        ++at_;
        offset_ = 0;
        continue;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(left, n));
      if (p.fromFile) {
        if (file_ == nullptr || !readExactly(*file_, p.offset + offset_, dst, k)) return false;
      } else {
        std::memcpy(dst, p.bytes.data() + offset_, k);
      }
      offset_ += k;
      dst += k;
      n -= k;
    }
    return true;
  }

  // The bytes of the file region at the cursor still unread (passing pieces
  // already used up), or 0 when the cursor is at bytes or at the end.
  uint64_t fileBytesHere() {
    while (at_ != end_ && offset_ == at_->size()) {
      ++at_;
      offset_ = 0;
    }
    if (at_ == end_ || !at_->fromFile || file_ == nullptr) return 0;
    return at_->length - offset_;
  }
  // Reads the file region at the cursor ahead, into slices in turn, in one
  // scattered read, without moving the cursor (skip moves it over what is
  // used); got is what was read.
  bool readAhead(const ReadSlice* slices, size_t count, size_t& got) const {
    return readAtScattered(*file_, regionOffset(), slices, count, got) == FsError::none;
  }
  // Moves over n bytes of the file region at the cursor (read ahead before).
  void skip(uint64_t n) { offset_ += n; }

 private:
  bool appendFromFile(std::string& out, uint64_t off, uint64_t len) const {
    const size_t old = out.size();
    out.resize(old + len);
    if (file_ != nullptr && readExactly(*file_, off, out.data() + old, len)) return true;
    out.resize(old);
    return false;
  }

  const Body::Piece* at_ = nullptr;  // the piece the cursor is in
  const Body::Piece* end_ = nullptr;
  uint64_t offset_ = 0;  // into that piece
  const FileHandle* file_ = nullptr;
  bool whole_ = true;
};

}  // namespace qk::http
