#include "files/static_file.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <random>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/speed.h"
#include "base/text.h"
#include "files/conditional.h"
#include "files/listing.h"
#include "files/ranges.h"
#include "files/sniff.h"
#include "http/date.h"

namespace qk::http {

namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kForbidden = "403 Forbidden";
constexpr std::string_view kInternal = "500 Internal Server Error";

void redirect(Response& w, const Request& r, std::string target) {
  if (!r.rawQuery.empty()) {
    target.push_back('?');
    target.append(r.rawQuery);
  }
  w.header().set("Location", target);
  w.writeStatus(301);
}

void notModified(Response& w) {
  HeaderMap& h = w.header();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  w.body().clear();
  w.writeStatus(304);
}

// The modification time in whole seconds, or nullopt for a time that stands for
// "unknown" (exactly the Unix epoch), which is never sent nor compared.
std::optional<int64_t> comparableTime(const EntryStatus& st) {
  if (st.mtimeSec == 0 && st.mtimeNsec == 0) return std::nullopt;
  return st.mtimeSec;
}

void setLastModified(Response& w, const EntryStatus& st) {
  const std::optional<int64_t> t = comparableTime(st);
  if (!t) return;
  if constexpr (!speed::kLastValueCaches) {
    w.header().set("Last-Modified", formatHttpDate(static_cast<time_t>(*t)));
    return;
  }
  // Requests in a row tend to be for the same file (a player's ranges), so the
  // last text made on this thread is kept.
  thread_local int64_t lastTime = 0;
  thread_local std::string lastText;
  if (lastText.empty() || lastTime != *t) {
    lastText = formatHttpDate(static_cast<time_t>(*t));
    lastTime = *t;
  }
  w.header().set("Last-Modified", lastText);
}

void appendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// "bytes first-last/size" for Content-Range.
void appendContentRange(std::string& out, const ByteRange& r, uint64_t size) {
  out.append("bytes ");
  appendNumber(out, r.start);
  out.push_back('-');
  appendNumber(out, r.last());
  out.push_back('/');
  appendNumber(out, size);
}

std::string randomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b(32, '0');
  uint64_t bits = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i % 16 == 0) bits = rng();
    b[i] = kHex[bits & 15];
    bits >>= 4;
  }
  return b;
}

// The last element of a request path that does not end in "/".
std::string_view lastElement(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// True when some leading part of name (below root) is an existing entry that is
// not a directory, which is why opening name failed.
bool leadingPartIsFile(const std::string& root, std::string_view name) {
  for (size_t slash = name.find('/', 1); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    EntryStatus st;
    const std::string path = root + std::string(name.substr(0, slash));
    const FsError e = statPath(path, st);
    if (e == FsError::none && !st.isDir) return true;
    if (e == FsError::notFound || e == FsError::notDirectory) return false;
  }
  return false;
}

void openFailed(Response& w, FsError e, const std::string& root, std::string_view name) {
  switch (e) {
    case FsError::notFound:
    case FsError::notDirectory:
    // No entry can have a name the system finds too long.
    case FsError::nameTooLong:
      fileError(w, 404, kNotFound);
      return;
    case FsError::permission:
      fileError(w, 403, kForbidden);
      return;
    default:
      break;
  }
  if (leadingPartIsFile(root, name))
    fileError(w, 404, kNotFound);
  else
    fileError(w, 500, kInternal);
}

void statFailed(Response& w, FsError e) {
  switch (e) {
    case FsError::notFound:
      fileError(w, 404, kNotFound);
      return;
    case FsError::permission:
      fileError(w, 403, kForbidden);
      return;
    default:
      fileError(w, 500, kInternal);
      return;
  }
}

void serveDirectory(Response& w, const Request& r, const FileHandle& dir, const EntryStatus& st,
                    const std::string& local) {
  if (notModifiedSince(r, comparableTime(st))) {
    notModified(w);
    return;
  }
  setLastModified(w, st);
  Result<std::vector<DirEntry>> entries = readDirectory(dir, local);
  if (!entries) {
    logLine("http: error reading directory: " + entries.error().message());
    plainError(w, 500, "Error reading directory");
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeStatus(200);
  w.body().setBytes(renderListing(*entries));
}

// A multipart/byteranges entity (RFC 9110 section 14.6): each part is its headers
// in memory followed by a region of the file.
void multipartBody(Response& w, const std::vector<ByteRange>& ranges, std::string_view type,
                   uint64_t size) {
  const std::string boundary = randomBoundary();
  std::string ctype = "multipart/byteranges; boundary=";
  ctype.append(boundary);
  w.header().set("Content-Type", ctype);
  Body& body = w.body();
  bool first = true;
  for (const ByteRange& r : ranges) {
    std::string head;
    head.reserve(boundary.size() + type.size() + 80);
    head.append(first ? "--" : "\r\n--").append(boundary).append("\r\nContent-Range: ");
    appendContentRange(head, r, size);
    head.append("\r\nContent-Type: ").append(type).append("\r\n\r\n");
    body.appendBytes(std::move(head));
    body.appendFileRegion(r.start, r.length);
    first = false;
  }
  body.appendBytes("\r\n--" + boundary + "--\r\n");
}

}  // namespace

void fileError(Response& w, int status, std::string_view message) {
  HeaderMap& h = w.header();
  h.remove("Cache-Control");
  h.remove("Content-Encoding");
  h.remove("Etag");
  h.remove("Last-Modified");
  plainError(w, status, message);
}

FileServer::FileServer(std::string root, const ContentTypeTable* types,
                       std::shared_ptr<OpenFileCache> files, WithheldFiles withheld)
    : root_(std::move(root)),
      types_(types),
      files_(std::move(files)),
      withheldNames_(std::move(withheld.names)),
      withheldSizes_(std::move(withheld.sizes)) {
  // Names are appended to the root as "/..."; the file-system root adds nothing.
  if (root_ == "/") root_.clear();
  for (const std::string& name : withheldNames_) {
    EntryStatus st;
    if (statPath(root_ + "/" + name, st) != FsError::none || !st.isRegular) continue;
    withheldSizes_.push_back(st.size);
    withheldAtStart_.push_back(st.identity);
  }
}

bool FileServer::hasWithheldName(std::string_view name) const {
  const std::string_view last = name.substr(name.rfind('/') + 1);
  for (const std::string& withheld : withheldNames_)
    if (sameEntryName(last, withheld)) return true;
  return false;
}

// The root's key files can also be reached under other names: a link to the root
// ("/loop/qkserver.key"), a hard link, a link to the file itself. Which file that
// is shows only after the open, as its device and inode, and is compared with the
// root's files as they are at that moment (the export may run again while
// serving), which costs a lookup of each. So that other files do not pay for
// them, the lookups are made only for a plain file that could be one of them: of
// a size the export writes, or the same file or size as one found at start-up
// (a pair the user put there). The sizes and identities are exact for the
// export's files, whenever they are written; a key of another size put there
// after start-up is withheld by its name alone.
bool FileServer::mayBeWithheldRootFile(const EntryStatus& st) const {
  if (!st.isRegular) return false;
  const auto sameFile = [&st](const FileIdentity& id) {
    return id.device == st.identity.device && id.inode == st.identity.inode;
  };
  return std::find(withheldSizes_.begin(), withheldSizes_.end(), st.size) != withheldSizes_.end() ||
         std::any_of(withheldAtStart_.begin(), withheldAtStart_.end(), sameFile);
}

bool FileServer::isWithheldRootFile(const EntryStatus& st) const {
  if (!mayBeWithheldRootFile(st)) return false;
  const auto sameFile = [&st](const FileIdentity& id) {
    return id.device == st.identity.device && id.inode == st.identity.inode;
  };
  for (const std::string& name : withheldNames_) {
    EntryStatus root;
    if (statPath(root_ + "/" + name, root) == FsError::none && sameFile(root.identity)) return true;
  }
  return false;
}

const ContentTypeTable& FileServer::types() const {
  return types_ != nullptr ? *types_ : ContentTypeTable::process();
}

OpenedFile FileServer::open(const std::string& path, uint64_t receivedAt) const {
  return files_ ? files_->open(path, receivedAt) : openFresh(path);
}

namespace {

// What the handler found to send, after the canonical-path and index rules.
struct Entry {
  SharedFile file;
  EntryStatus status;
  std::string local;  // its path in the file system
  std::string name;   // its clean path below the root, "/..."
  // Whether a reply from this entry may leave its basis (Response::basis): the
  // file is the one the path names (no index page in a directory's place), and
  // it cannot be one of the withheld files.
  bool basisAllowed = false;
};

// The type of a file of unknown type, sniffed from its first bytes. The first
// few dozen settle most types (media segments, pictures), so those are read
// first and the rest of the sniffed length only when they leave it open. pread
// leaves the file position alone, so only a file that cannot be read by position
// (a pipe) fails where a reposition would; a plain file is read no further than
// the size its status gave.
FsError sniffFile(const FileHandle& file, const EntryStatus& status, std::string_view& type) {
  char head[kSniffLength];
  size_t limit = sizeof head;
  if (status.isRegular) limit = static_cast<size_t>(std::min<uint64_t>(limit, status.size));
  size_t got = 0;
  const size_t first = std::min(limit, kSniffPrefixLength);
  FsError err = readAt(file, 0, head, first, got);
  if (err == FsError::notSeekable) return err;
  if (err == FsError::none && got == first && first < limit) {
    if (std::optional<std::string_view> settled = sniffSettledByPrefix({head, got})) {
      type = *settled;
      return FsError::none;
    }
    size_t more = 0;
    err = readAt(file, got, head + got, limit - got, more);
    got += more;
    if (err == FsError::notSeekable) return err;
  }
  type = sniffContentType(std::string_view(head, got));
  return FsError::none;
}

void serveFile(Response& w, const Request& r, Entry& e, const ContentTypeTable& types) {
  setLastModified(w, e.status);
  const std::optional<int64_t> modTime = comparableTime(e.status);
  switch (evaluatePreconditions(r, modTime)) {
    case Precondition::notModified:
      notModified(w);
      return;
    case Precondition::failed:
      w.writeStatus(412);
      return;
    case Precondition::proceed:
      break;
  }

  std::string_view type;
  bool typeFromName = false;
  if (const std::string* known = types.lookup(fileExtension(e.name))) {
    type = *known;
    typeFromName = true;
  } else if (sniffFile(*e.file, e.status, type) == FsError::notSeekable) {
    fileError(w, 500, "seeker can't seek");
    return;
  }
  w.header().set("Content-Type", type);

  const uint64_t size = e.status.size;
  RangeDecision ranges;
  const std::string_view* range = r.headers.get("Range");
  if (range != nullptr && !range->empty() && ifRangeAllowsRange(r, modTime))
    ranges = parseRange(*range, size);
  switch (ranges.outcome) {
    case RangeOutcome::invalid:
      fileError(w, 416, "invalid range");
      return;
    case RangeOutcome::noOverlap: {
      std::string cr = "bytes */";
      appendNumber(cr, size);
      w.header().set("Content-Range", cr);
      fileError(w, 416, "invalid range: failed to overlap");
      return;
    }
    case RangeOutcome::whole:
    case RangeOutcome::partial:
      break;
  }

  Body& body = w.body();
  body.clear();
  int status = 200;
  if (ranges.outcome == RangeOutcome::whole) {
    body.appendFileRegion(0, size);
  } else if (ranges.ranges.size() == 1) {
    status = 206;
    std::string cr;
    appendContentRange(cr, ranges.ranges.front(), size);
    w.header().set("Content-Range", cr);
    body.appendFileRegion(ranges.ranges.front().start, ranges.ranges.front().length);
  } else {
    status = 206;
    multipartBody(w, ranges.ranges, type, size);
  }
  w.header().set("Accept-Ranges", "bytes");
  if (!w.header().has("Content-Encoding")) {
    std::string length;
    appendNumber(length, body.size());
    w.header().set("Content-Length", length);
  }
  w.writeStatus(status);
  // The head of a whole plain file sent to a GET depends on nothing but the
  // target and the status: its type comes from the name, not the contents.
  if (status == 200 && r.method == "GET" && typeFromName && e.basisAllowed && e.status.isRegular) {
    ReplyBasis& basis = w.basis();
    basis.set = true;
    basis.local = e.local;
    basis.status = e.status;
  }
  if (r.method == "HEAD")
    body.clear();
  else
    body.setFile(std::move(e.file));
}

}  // namespace

void FileServer::handle(Response& w, const Request& r) const {
  // Only paths below "/" lead into the tree. (A link that strips the prefix "/"
  // for a handler that puts it back would pass exactly these on, and refuse the
  // rest with the plain 404: targets "*", authority and opaque forms.)
  if (r.path.empty() || r.path.front() != '/' || (!r.rawPath.empty() && r.rawPath.front() != '/')) {
    plainError(w, 404, kNotFound);
    return;
  }
  const std::string_view path = r.path;
  // A request for an index page by name goes to its directory, whether or not the
  // page exists.
  if (path.ends_with("/index.html")) {
    redirect(w, r, "./");
    return;
  }

  Entry e;
  // The local path is built in storage the thread keeps between requests (this
  // handler never suspends, so nothing else uses it meanwhile).
  thread_local std::string keptPath;
  if constexpr (speed::kLastValueCaches) e.local.swap(keptPath);
  e.local.clear();
  struct GiveBack {
    std::string& from;
    std::string& to;
    ~GiveBack() {
      if constexpr (speed::kLastValueCaches) to.swap(from);
    }
  } giveBack{e.local, keptPath};
  e.name = cleanPath(path);
  // The certificate export leaves the private key in the served directory, where
  // every client on the network could fetch it and impersonate this server: files
  // of its names are answered as absent, in every folder (an export may have been
  // made into any of them), before anything is opened.
  if (!isLocalName(e.name) || hasWithheldName(e.name)) {
    fileError(w, 404, kNotFound);
    return;
  }
  if (e.name == "/") {
    e.local.append(root_.empty() ? "/" : root_);
  } else {
    e.local.append(root_).append(e.name);
  }
  OpenedFile opened = open(e.local, r.receivedAt);
  if (!opened) {
    if (opened.failedAt == OpenStep::open)
      openFailed(w, opened.error, root_, e.name);
    else
      statFailed(w, opened.error);
    return;
  }
  e.file = std::move(opened.file);
  e.status = opened.status;

  // Canonical form: a directory's URL ends in "/", a file's does not.
  if (e.status.isDir && !path.ends_with('/')) {
    std::string target(lastElement(path));
    target.push_back('/');
    std::string href;
    appendRelativeHref(href, target);
    redirect(w, r, std::move(href));
    return;
  }
  if (!e.status.isDir && path.ends_with('/')) {
    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::string_view elem = lastElement(trimmed);
    if (elem.empty() || elem == ".") {
      fileError(w, 500, "http: attempting to traverse a non-directory");
      return;
    }
    std::string target = "../";
    appendEscapedPath(target, elem);
    redirect(w, r, std::move(target));
    return;
  }

  bool indexPage = false;
  if (e.status.isDir) {
    // An index page takes the directory's place; a directory of that name does not.
    std::string index = e.local;
    if (!index.ends_with('/')) index.push_back('/');
    index.append("index.html");
    OpenedFile page = open(index, r.receivedAt);
    if (page && !page.status.isDir && !isWithheldRootFile(page.status)) {
      e.file = std::move(page.file);
      e.status = page.status;
      e.local = std::move(index);
      e.name.append(e.name.ends_with('/') ? "index.html" : "/index.html");
      indexPage = true;
    } else {
      serveDirectory(w, r, *e.file, e.status, e.local);
      return;
    }
  }
  if (isWithheldRootFile(e.status)) {
    fileError(w, 404, kNotFound);
    return;
  }
  e.basisAllowed = !indexPage && !mayBeWithheldRootFile(e.status);
  serveFile(w, r, e, types());
}

RequestFields FileServer::fieldsRead() const {
  RequestFields read;
  read.names = {"Range"};
  read.prefixes = {"If-"};
  return read;
}

bool FileServer::answerAgain(const Request& r, const ReplyBasis& basis, Response& w) const {
  if (!basis.set) return false;
  OpenedFile opened = open(basis.local, r.receivedAt);
  if (!opened) return false;
  const EntryStatus& now = opened.status;
  const EntryStatus& was = basis.status;
  if (!now.isRegular || now.identity != was.identity || now.size != was.size ||
      now.mtimeSec != was.mtimeSec || now.mtimeNsec != was.mtimeNsec)
    return false;
  Body& body = w.body();
  body.clear();
  body.appendFileRegion(0, now.size);
  body.setFile(std::move(opened.file));
  w.writeStatus(200);
  return true;
}

}  // namespace qk::http
