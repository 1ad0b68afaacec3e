/*
 * Implements the request and response pieces the transports share: header storage, body pieces,
 * canned error replies, path escaping and target parsing. A target passes through parseTarget into
 * a Request, respond hands that to the handler (or answers "OPTIONS *" itself), and finishReply
 * then adds Date and, where it applies, Content-Length. HeaderMap copies names and values into
 * blocks that stay put until clear(), with a 64-bit name filter in front of its searches.
 * FieldBlock holds the same wire form as offsets, so a group of fields enters a map in one copy. A
 * replayed answer takes its fields from the kept block when unfoldReply runs.
 */
#include "http/http.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "http/date.h"

namespace qk::http {

namespace {

// Gives 0 to 15, or -1 for a byte that is no hex digit; unescapePath tests both digits for -1
// before combining them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that a path keeps unescaped: unreserved characters and the sub-delimiters
// that are harmless in a path; as a table, since every byte of every target is
// looked up.
constexpr auto kPathSafe = alnumOr("-_.~$&+,/:;=@");

// The parameter is unsigned because it indexes the table: a byte from 0x80 up must not turn into a
// negative index.
bool pathSafe(unsigned char c) { return kPathSafe[c]; }

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  // Whole words at a time, the last one overlapping the one before where the
  // length is not a multiple: every request's field names go through here.
  auto same = [](uint64_t x, uint64_t y) {
    // Equal words skip the folding, the usual case when both sides use the same spelling.
    return x == y || lowerAsciiWord(x) == lowerAsciiWord(y);
  };
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto half = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    // Widened with zero bytes on both sides, so the same 64-bit comparison serves four bytes.
    return uint64_t{w};
  };
  if (n >= 8) {
    // The bound is strict so that the final word is left to the return below. For n = 11 the loop
    // compares bytes 0-7 and the return bytes 3-10; for n = 8 the loop does not run at all.
    for (size_t i = 0; i + 8 < n; i += 8)
      if (!same(word(a.data() + i), word(b.data() + i))) return false;
    return same(word(a.data() + n - 8), word(b.data() + n - 8));
  }
  // Lengths 4 to 7 take two overlapping halves: for n = 6, bytes 0-3 and 2-5.
  if (n >= 4)
    return same(half(a.data()), half(b.data())) &&
           same(half(a.data() + n - 4), half(b.data() + n - 4));
  for (size_t i = 0; i < n; ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Replaces in place, so the field keeps its position in the order. A clear name bit goes straight
// to add; a set bit may belong to another name, so a search that finds nothing also ends in add.
void HeaderMap::set(std::string_view name, std::string_view value) {
  if ((names_ & nameBit(name)) != 0) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!equalFold(fields_[i].name, name)) continue;
      // The name keeps its first spelling; the value is a new copy, so views of
      // the old one stay as they were.
      char* p = reserve(value.size());
      if (!value.empty()) std::memcpy(p, value.data(), value.size());
      fields_[i].value = std::string_view(p, value.size());
      // The new value comes from the caller and has not been checked for CR or LF, whatever the
      // old one was.
      fields_[i].lineSafe = false;
      dropFrom(i + 1, name);  // later duplicates are dropped
      return;
    }
  }
  add(name, value);
}

// Doubling keeps the number of allocations low, and n wins when a single request is larger: after
// a 256-byte block, a need for 600 bytes gives a block of 600, the next at least 1200.
void HeaderMap::newBlock(size_t n) {
  // The full block stays until clear(), since fields point into it.
  constexpr size_t kFirstBlock = 256;
  const size_t size = std::max({kFirstBlock, blockSize_ * 2, n});
  // Moving the pointer does not move the characters, so existing views stay valid.
  if (block_) full_.push_back(std::move(block_));
  block_ = std::make_unique_for_overwrite<char[]>(size);
  blockSize_ = size;
  blockUsed_ = 0;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  char* p = reserve(name.size() + value.size() + 4);
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  char* v = p + name.size();
  *v++ = ':';
  *v++ = ' ';
  if (!value.empty()) std::memcpy(v, value.data(), value.size());
  v[value.size()] = '\r';
  v[value.size() + 1] = '\n';
  fields_.push_back(Field{{p, name.size()}, {v, value.size()}});
  names_ |= nameBit(name);
}

FieldBlock::FieldBlock(std::span<const NameValue> fields) {
  for (const auto& [name, value] : fields) {
    // Taken before the append, while wire_.size() is still the start of this field. Offsets are
    // stored instead of views because wire_ may reallocate as it grows.
    Span span{wire_.size(), name.size(), wire_.size() + name.size() + 2, value.size()};
    wire_.append(name).append(": ").append(value).append("\r\n");
    // One space for each CR or LF keeps the length, so the span stays right and its default
    // lineSafe = true holds.
    std::replace_if(
        wire_.begin() + static_cast<std::ptrdiff_t>(span.value),
        wire_.begin() + static_cast<std::ptrdiff_t>(span.value + span.valueLength),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
    spans_.push_back(span);
    names_ |= HeaderMap::nameBit(name);
  }
}

void FieldBlock::assign(const HeaderMap& map) {
  wire_.clear();
  spans_.clear();
  for (const HeaderMap::Field& f : map) {
    spans_.push_back(Span{wire_.size(), f.name.size(), wire_.size() + f.name.size() + 2,
                          f.value.size(), f.lineSafe});
    wire_.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  // May include bits of names since removed from the map, which costs a needless search but never
  // a wrong answer.
  names_ = map.names_;
}

void HeaderMap::add(const FieldBlock& block) {
  // One reservation for the whole block keeps it contiguous, so each offset can be rebased on the
  // same p.
  char* p = reserve(block.wire_.size());
  if (!block.wire_.empty()) std::memcpy(p, block.wire_.data(), block.wire_.size());
  for (const FieldBlock::Span& s : block.spans_)
    fields_.push_back(Field{{p + s.name, s.nameLength}, {p + s.value, s.valueLength}, s.lineSafe});
  names_ |= block.names_;
}

void HeaderMap::clear() {
  // The largest block is kept for the next use unless an unusually large head
  // grew it; what it held is forgotten.
  constexpr size_t kKeptBlock = 8 * 1024;
  full_.clear();
  if (blockSize_ > kKeptBlock) {
    block_.reset();
    // Must go to zero together with the block: reserve() trusts the size and would otherwise hand
    // out room in a null block.
    blockSize_ = 0;
  }
  blockUsed_ = 0;
  fields_.clear();
  names_ = 0;
}

HeaderMap& HeaderMap::operator=(const HeaderMap& o) {
  // Without this check, clear() would wipe the source before it is copied.
  if (this == &o) return *this;
  clear();
  fields_.reserve(o.size());
  // Copies the text into this map's own blocks. The lineSafe mark is not carried over, so a head
  // checks these values again.
  for (const Field& f : o) add(f.name, f.value);
  return *this;
}

HeaderMap& HeaderMap::operator=(HeaderMap&& o) noexcept {
  if (this == &o) return *this;
  // The views keep pointing at the same heap blocks, which change owner below. The source's sizes
  // are zeroed too, so its next reserve() allocates afresh.
  fields_ = std::exchange(o.fields_, {});
  full_ = std::exchange(o.full_, {});
  block_ = std::move(o.block_);
  names_ = std::exchange(o.names_, 0);
  blockSize_ = std::exchange(o.blockSize_, 0);
  blockUsed_ = std::exchange(o.blockUsed_, 0);
  return *this;
}

// Only the field entries go: the text stays in its block until clear(), and so does the name's bit
// in names_.
void HeaderMap::dropFrom(size_t from, std::string_view name) {
  // Stable: kept fields move down in order.
  size_t out = from;
  for (size_t i = from; i < fields_.size(); ++i) {
    if (equalFold(fields_[i].name, name)) continue;
    fields_[out++] = fields_[i];
  }
  fields_.resize(out);
}

void HeaderMap::remove(std::string_view name) {
  if ((names_ & nameBit(name)) != 0) dropFrom(0, name);
}

// The pointer leads into fields_, so a later add or remove can invalidate it; copy the view to
// keep it across changes.
const std::string_view* HeaderMap::get(std::string_view name) const {
  if ((names_ & nameBit(name)) == 0) return nullptr;
  for (const Field& f : fields_)
    if (equalFold(f.name, name)) return &f.value;
  return nullptr;
}

std::string HeaderMap::joined(std::string_view name) const {
  std::string out;
  // A flag, since testing out for emptiness would lose the separator after an empty first value:
  // "" and "b" join as ", b".
  bool first = true;
  for (const Field& f : *this) {
    if (!equalFold(f.name, name)) continue;
    if (!first) out.append(", ");
    out.append(f.value);
    first = false;
  }
  return out;
}

void Body::clear() {
  pieces_.clear();
  file_.reset();
  size_ = 0;
}

uint64_t arrivalClock() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // Setting the low bit keeps the result from being 0, which means "not known" in
  // Request::receivedAt. Order is kept, though neighbouring readings such as 10 and 11 come out
  // equal.
  return static_cast<uint64_t>(ns) | 1;
}

void Body::setFile(FileHandle file) {
  file_ = file ? std::make_shared<const FileHandle>(std::move(file)) : nullptr;
}

// Replaces the pieces but leaves any file set on the body in place.
void Body::setBytes(std::string bytes) {
  pieces_.clear();
  size_ = 0;
  appendBytes(std::move(bytes));
}

void Body::appendBytes(std::string bytes) {
  // Empty pieces are never stored, so empty() agrees with size() == 0.
  if (bytes.empty()) return;
  size_ += bytes.size();
  Piece p;
  p.bytes = std::move(bytes);
  pieces_.push_back(std::move(p));
}

void Body::appendFileRegion(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  size_ += length;
  Piece p;
  p.offset = offset;
  p.length = length;
  p.fromFile = true;
  pieces_.push_back(std::move(p));
}

std::string_view statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

bool bodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

void plainError(Response& w, int status, std::string_view message) {
  HeaderMap& h = w.header();
  // A length set earlier for another body would otherwise stay, as finishReply leaves an existing
  // Content-Length alone.
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeStatus(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  w.body().setBytes(std::move(body));
}

void ownErrorReply(Response& w, int status) {
  std::string text = std::to_string(status);
  text.push_back(' ');
  text.append(statusText(status));
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeStatus(status);
  w.body().setBytes(std::move(text));
}

void unfoldReply(Response& w, const Request& r) {
  if (!w.replayed_) return;
  // Cleared first, because finishReply returns at once for a response still marked as replayed.
  w.replayed_ = false;
  w.header().add(w.kept_->fields);
  finishReply(w, r, ReplyKind::answer);
}

bool RequestFields::contains(std::string_view name) const {
  if (all) return true;
  for (const std::string& n : names)
    if (equalFold(n, name)) return true;
  // The length test comes first so that a name shorter than the prefix cannot match; "If-" matches
  // "if-range".
  for (const std::string& p : prefixes)
    if (name.size() >= p.size() && equalFold(name.substr(0, p.size()), p)) return true;
  return false;
}

void respond(const Handler& handler, Response& w, const Request& r) {
  if (r.path == "*" && r.method == "OPTIONS") {
    w.header().set("Content-Length", "0");
    w.writeStatus(200);
  } else {
    handler.handle(w, r);
  }
  finishReply(w, r, ReplyKind::answer);
}

void finishReply(Response& w, const Request& r, ReplyKind kind) {
  if (kind != ReplyKind::answer || w.replayed()) return;
  HeaderMap& h = w.header();
  // Set ahead of the early returns, so a 204 or 304 carries Date as well; it replaces one the
  // handler set.
  h.set("Date", currentDate());
  if (h.has("Content-Length") || !bodyAllowedForStatus(w.status())) return;
  const uint64_t size = w.body().size();
  // An empty body on a HEAD does not tell the length a GET would have, so none is claimed.
  if (r.method == "HEAD" && size == 0) return;
  h.set("Content-Length", std::to_string(size));
}

// On failure out holds the part decoded so far. A "+" stays a plus, and in must not view out,
// which is cleared first.
bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must be there: "%4" has size 2 and fails at i = 0, while "%41" passes and gives
    // 4 * 16 + 1 = 65, "A".
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (pathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  appendEscapedPath(out, path);
  return out;
}

namespace {

bool setPath(std::string_view raw, Request& r) {
  // Usually every byte stands for itself: the path is the target's path as it is.
  bool plain = true;
  for (char c : raw)
    if (!pathSafe(static_cast<unsigned char>(c))) {  // '%' among them
      plain = false;
      break;
    }
  if (plain) {
    r.path.assign(raw);
    r.rawPath.clear();
    return true;
  }
  // "/a%20b" decodes to "/a b" and escapes back to the same text, so rawPath stays empty. "/a%2Fb"
  // decodes to "/a/b", which escapes differently, so the raw form is kept; lower-case hex digits
  // have the same effect.
  if (!unescapePath(raw, r.path)) return false;
  // The raw form is kept only when it says something the decoded path does not.
  if (escapePath(r.path) == raw)
    r.rawPath.clear();
  else
    r.rawPath.assign(raw);
  return true;
}

// A URI scheme: a letter, then letters, digits, "+", "-" or ".", ending at ":".
size_t schemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return i;
    return 0;
  }
  return 0;
}

}  // namespace

bool parseTarget(std::string_view target, bool isConnect, Request& r) {
  // Cleared up front, so a reused Request keeps nothing of the previous target on the returns that
  // set no path.
  r.path.clear();
  r.rawPath.clear();
  r.rawQuery.clear();
  if (target.empty()) return false;
  // Unsigned, so bytes from 0x80 up pass instead of comparing as negative.
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return false;  // no controls or spaces in a target
  if (target == "*") {
    r.path = "*";
    return true;
  }
  if (target.front() != '/') {
    if (isConnect) return true;  // authority form: no path
    size_t scheme = schemeLength(target);
    if (scheme == 0) return false;
    std::string_view rest = target.substr(scheme + 1);
    if (rest.substr(0, 2) != "//") return true;  // opaque form: no path
    rest.remove_prefix(2);
    size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) return true;  // authority only
    target = rest.substr(slash);
    if (target.front() == '?') {
      r.rawQuery.assign(target.substr(1));
      return true;
    }
  }
  std::string_view pathPart = target;
  // The first "?" splits and later ones belong to the query: "/a?b?c" gives "/a" and "b?c". The
  // query is stored undecoded.
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    pathPart = target.substr(0, q);
    r.rawQuery.assign(target.substr(q + 1));
  }
  return setPath(pathPart, r);
}

}  // namespace qk::http
