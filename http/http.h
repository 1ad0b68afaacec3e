// The protocol-neutral request/response/body interface shared by HTTP/1.x and
// HTTP/2, and the Handler that every request passes through. Handlers fill a
// Response; the transport frames and sends it. Values here are per request and
// not shared between threads; Handler objects are immutable and shared freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"

namespace qk::http {

// ASCII case-insensitive equality, as header names compare.
bool equalFold(std::string_view a, std::string_view b);

class HeaderMap;

// Fields added as a group to many responses (a wrapper's fixed fields), stored as
// they go on the wire so that adding them is one copy. CR and LF in a value
// become spaces here, once, so that a head need not check them again.
class FieldBlock {
 public:
  using NameValue = std::pair<std::string_view, std::string_view>;
  FieldBlock() = default;
  explicit FieldBlock(std::span<const NameValue> fields);
  // Makes this block the fields of map, in order, their values as they are (a
  // value the map does not know to be free of CR and LF is checked by a head as
  // it renders it, as the map's own would be). The storage is reused.
  void assign(const HeaderMap& map);
  size_t size() const { return spans_.size(); }
  std::string_view name(size_t i) const {
    return {wire_.data() + spans_[i].name, spans_[i].nameLength};
  }
  std::string_view value(size_t i) const {
    return {wire_.data() + spans_[i].value, spans_[i].valueLength};
  }

 private:
  friend class HeaderMap;
  struct Span {
    size_t name, nameLength, value, valueLength;  // offsets into wire_
    bool lineSafe = true;                         // as HeaderMap::Field::lineSafe
  };
  std::string wire_;  // "name: value\r\n" for each field
  std::vector<Span> spans_;
  uint64_t names_ = 0;  // as HeaderMap::names_
};

// Header fields in insertion order; names compare without regard to case and a
// name may carry several values. Setting a name replaces all of its values.
//
// Names and values are copied into storage the map owns and kept there until
// clear(): a view from get() or from iterating stays valid (and unchanged) until
// then, whatever is set, added or removed meanwhile. A connection clears its maps
// for every request and refills them, so the storage is kept for the next use
// (unless an unusually large head grew it). An added field is stored as it goes
// on the wire, "name: value" and CRLF, so that a head is mostly copied whole.
class HeaderMap {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
    // Whether the value is known to hold no CR or LF (a FieldBlock's fields); a
    // response head checks the others as it renders them.
    bool lineSafe = false;
    // Whether the field is stored as "name: value\r\n" from name.data() on.
    bool wireForm() const { return value.data() == name.data() + name.size() + 2; }
  };

  HeaderMap() = default;
  HeaderMap(const HeaderMap& o) { *this = o; }
  HeaderMap& operator=(const HeaderMap& o);
  // A map moved from is left empty, ready for use.
  HeaderMap(HeaderMap&& o) noexcept { *this = std::move(o); }
  HeaderMap& operator=(HeaderMap&& o) noexcept;

  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // Adds every field of block, in order.
  void add(const FieldBlock& block);
  void remove(std::string_view name);
  // First value of name, or nullptr.
  const std::string_view* get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }
  // All values of name joined by ", " (how a list-valued header is read).
  std::string joined(std::string_view name) const;
  void clear();
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  friend class FieldBlock;

  // Room for n more bytes that stays where it is until clear().
  char* reserve(size_t n) {
    if (blockSize_ - blockUsed_ < n) newBlock(n);
    char* p = block_.get() + blockUsed_;
    blockUsed_ += n;
    return p;
  }
  void newBlock(size_t n);
  // A bit per (length, last letter) of the names present: most names a server
  // sets or asks for are absent, and a clear bit says so without a search. Bits
  // are not cleared on removal (a set bit only means "look").
  static uint64_t nameBit(std::string_view name) {
    const unsigned last = name.empty() ? 0u : static_cast<unsigned char>(name.back()) | 0x20u;
    return uint64_t{1} << ((name.size() * 7 + last) & 63);
  }
  // Drops the fields named name from position from on.
  void dropFrom(size_t from, std::string_view name);

  std::vector<Field> fields_;
  uint64_t names_ = 0;             // nameBit of every name added since clear()
  std::unique_ptr<char[]> block_;  // where copies go
  size_t blockSize_ = 0;
  size_t blockUsed_ = 0;
  // Earlier blocks that filled up: still referred to until clear().
  std::vector<std::unique_ptr<char[]>> full_;
};

struct Request {
  std::string method;    // as sent, compared case-sensitively
  std::string path;      // decoded URL path ("*" for the asterisk form)
  std::string rawPath;   // the path as received when it differs from escapePath(path), else empty
  std::string rawQuery;  // text after "?", without it
  HeaderMap headers;
  int versionMajor = 1;
  int versionMinor = 1;
  // When the read that completed the request returned, on arrivalClock() (0: not
  // known). Whatever was looked up after that moment is current for the request.
  uint64_t receivedAt = 0;
};

// A monotonic clock in nanoseconds shared by every thread, never 0: orders the
// arrival of requests against the lookups made for them.
uint64_t arrivalClock();

// What a response sends after its head: nothing, bytes in memory, a region of an
// open file, or a sequence of those (multipart ranges). The transport picks the
// fastest way to send each piece and sends exactly size() bytes.
class Body {
 public:
  struct Piece {
    std::string bytes;    // used when !fromFile
    uint64_t offset = 0;  // file region, used when fromFile
    uint64_t length = 0;
    bool fromFile = false;
    uint64_t size() const { return fromFile ? length : bytes.size(); }
  };

  void clear();
  void setBytes(std::string bytes);
  void appendBytes(std::string bytes);
  // The file whose regions appendFileRegion refers to; the body owns it, or a
  // share of it (a descriptor kept open for further requests).
  void setFile(FileHandle file);
  void setFile(std::shared_ptr<const FileHandle> file) { file_ = std::move(file); }
  void appendFileRegion(uint64_t offset, uint64_t length);

  bool empty() const { return pieces_.empty(); }
  uint64_t size() const { return size_; }
  const std::vector<Piece>& pieces() const { return pieces_; }
  const FileHandle* file() const { return file_.get(); }

 private:
  std::vector<Piece> pieces_;
  std::shared_ptr<const FileHandle> file_;
  uint64_t size_ = 0;
};

// What an answer was made from (the file's local path and its status then), left
// by a handler on an answer whose status and fields follow from the request's
// target and that source alone, whatever request fields but the ones the chain
// reads (Handler::fieldsRead). The reply memo (http/reply_memo.h) keeps such an
// answer and gives it again once the chain confirms the source
// (Handler::answerAgain).
struct ReplyBasis {
  bool set = false;
  std::string local;
  EntryStatus status;
};

// An answer the reply memo keeps: the chain's status and fields, as they were
// before finishReply. Beside it each transport may keep its own rendering of the
// finished answer but Date (the HTTP/1.1 head, the HTTP/2 field list), which
// stays valid as long as the kept answer does: the memo drops the renderings
// whenever it keeps another answer in their place.
struct KeptAnswer {
  int status = 200;
  FieldBlock fields;
  struct Rendering {
    bool set = false;
    std::string bytes;
    std::vector<std::pair<uint32_t, uint32_t>> lengths;  // where bytes holds a list
    void clear() {
      set = false;
      bytes.clear();
      lengths.clear();
    }
  };
  // One for each transport's form (the transports name their slots).
  Rendering renderings[2];
};

class Response {
 public:
  HeaderMap& header() { return header_; }
  const HeaderMap& header() const { return header_; }
  // Only the first status write counts; with none the status is 200.
  void writeStatus(int code) {
    if (status_ == 0) status_ = code;
  }
  int status() const { return status_ == 0 ? 200 : status_; }
  bool statusWritten() const { return status_ != 0; }
  Body& body() { return body_; }
  const Body& body() const { return body_; }
  ReplyBasis& basis() { return basis_; }
  const ReplyBasis& basis() const { return basis_; }
  // The answer the reply memo keeps of this one, or gives again as this one
  // (null: neither), valid until the memo answers another request on this
  // thread. A given-again answer is replayed(): its fields are kept->fields and
  // header() is empty, until unfoldReply puts them (and finishReply's) there; a
  // transport either does that or sends its own rendering of the kept answer,
  // with the current Date.
  KeptAnswer* kept() const { return kept_; }
  bool replayed() const { return replayed_; }
  void keptAs(KeptAnswer* kept, bool replayed) {
    kept_ = kept;
    replayed_ = replayed;
    if (replayed) status_ = kept->status;
  }
  void clear() {
    header_.clear();
    body_.clear();
    status_ = 0;
    basis_.set = false;
    kept_ = nullptr;
    replayed_ = false;
  }

 private:
  friend void unfoldReply(Response& w, const Request& r);
  HeaderMap header_;
  Body body_;
  int status_ = 0;
  ReplyBasis basis_;
  KeptAnswer* kept_ = nullptr;
  bool replayed_ = false;
};

// The request header fields a handler's answer depends on, as the handler
// declares them: names, and prefixes of names ("If-"); or all of them.
struct RequestFields {
  bool all = false;
  std::vector<std::string> names;
  std::vector<std::string> prefixes;
  static RequestFields everything() {
    RequestFields f;
    f.all = true;
    return f;
  }
  bool contains(std::string_view name) const;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void handle(Response& w, const Request& r) const = 0;
  // The request fields handle() reads, those of the handlers it hands the
  // request to included: two requests that differ only in other fields get the
  // same answer. The default (all of them) is right for any handler.
  virtual RequestFields fieldsRead() const { return RequestFields::everything(); }
  // Answers r as the earlier answer made from basis (Response::basis) when the
  // answer handle() would give now has that answer's status and fields: then
  // the body (and status) are filled in and the result is true. False leaves w
  // as it was, and handle() answers. The reply memo calls it only for a GET of
  // the same target as that answer's request, with none of the fields read;
  // the status lookup is made after r arrived, as handle()'s own.
  virtual bool answerAgain(const Request& r, const ReplyBasis& basis, Response& w) const {
    (void)r;
    (void)basis;
    (void)w;
    return false;
  }
};

// Reason phrase of a status code ("" when unknown).
std::string_view statusText(int code);
// Whether a response with this status may carry a body (not 1xx, 204, 304).
bool bodyAllowedForStatus(int code);

// The plain error reply: drops Content-Length, sets a text/plain type and nosniff,
// writes the status, and the body is message + "\n".
void plainError(Response& w, int status, std::string_view message);

// Percent-decoding of a request path; false on a malformed escape.
bool unescapePath(std::string_view in, std::string& out);
// The default escaping of a decoded path: every byte but ASCII letters, digits,
// "-_.~$&+,/:;=@" as "%XX" with upper-case hex.
std::string escapePath(std::string_view path);
void appendEscapedPath(std::string& out, std::string_view path);

// The server's own reply to a request it refuses before any handler, the same
// on every transport: the status, a plain-text type, and "<code> <reason>".
void ownErrorReply(Response& w, int status);

// The kinds of reply the program sends. Each is finished by finishReply, which
// puts on it the fields the server adds to that kind.
enum class ReplyKind {
  answer,   // to a request: the chain's answer, OPTIONS *, a refusal on HTTP/2
  closing,  // an HTTP/1 refusal, after which the connection closes (which ends it)
  interim,  // "100 Continue"
  notTls,   // to a plain HTTP request on the TLS port, before any protocol
};

// Where every reply gets the fields the server adds itself, once, after the
// chain (or the transport) made it: an answer gets "Date", and "Content-Length"
// set to the body size when none is set, the status allows a body, and the
// request is not a HEAD with an empty body. The transports' refusals, the
// interim reply and the reply to plain HTTP on the TLS port keep the bare form
// peers know from this server. r is the request answered (any for the kinds
// that are not answers). A given-again answer (Response::replayed) is finished
// already: its transport adds the current Date to its rendering, or unfoldReply
// finishes it afresh.
void finishReply(Response& w, const Request& r, ReplyKind kind);

// Puts the fields of a given-again answer (Response::replayed) into its header,
// finished as the first answer was (finishReply); a no-op for any other.
void unfoldReply(Response& w, const Request& r);

// Answers a request the transport has read: "OPTIONS *" by the server itself (200
// with an empty body and no handler, so no CORS headers: RFC 9110, 9.3.7), any
// other by handler; then finishes it as an answer (finishReply).
void respond(const Handler& handler, Response& w, const Request& r);

// Splits a request target into path, raw path and query, as the transports do.
// Origin form ("/a%20b?x"), the asterisk form ("*"), and the absolute form
// ("http://host/p") are accepted; an authority or opaque form gives an empty
// path. False when the target is malformed (the server answers 400).
bool parseTarget(std::string_view target, bool isConnect, Request& r);

}  // namespace qk::http
