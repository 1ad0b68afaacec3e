/*
 * Builds the map from file extension to media type and answers lookups in it. Registrations flow
 * from the text of a mime.types file through parseMimeTypes, which only splits words, to build,
 * which lays them over the built-in entries after overlayType has parsed, refused or completed
 * each one. A lookup tries the extension as spelled and then its lower-case form, for which
 * lowerName has an ASCII path and a Unicode path with the final-sigma rule. The process table is
 * built on first use, and each thread can remember its last answer from it.
 */
#include "files/content_type.h"

#include <utf8proc.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/speed.h"
#include "base/text.h"
namespace qk::http {

namespace {

struct BuiltIn {
  std::string_view type;
  std::initializer_list<std::string_view> exts;
};

// Entries go into the table as written, without overlayType, so a text type must carry its charset
// here. Extensions are in lower case because find falls back to the lower-case form of what it is
// asked.
const BuiltIn kBuiltIn[] = {
    {"text/html; charset=utf-8", {".htm", ".html", ".ehtml", ".shtml"}},
    {"text/javascript; charset=utf-8", {".js", ".mjs"}},
    {"text/css; charset=utf-8", {".css"}},
    {"text/csv; charset=utf-8", {".csv"}},
    {"text/calendar; charset=utf-8", {".ics"}},
    {"text/plain; charset=utf-8", {".txt", ".text"}},
    {"text/vtt; charset=utf-8", {".vtt"}},
    {"text/xml; charset=utf-8", {".xml", ".xsl", ".xbl"}},
    {"application/json", {".json"}},
    {"application/pdf", {".pdf"}},
    {"application/postscript", {".ai", ".eps", ".ps"}},
    {"application/octet-stream", {".bin", ".com", ".exe"}},
    {"application/gzip", {".gz"}},
    {"application/zip", {".zip"}},
    {"application/wasm", {".wasm"}},
    {"application/rtf", {".rtf"}},
    {"application/rdf+xml", {".rdf"}},
    {"application/xhtml+xml", {".xht", ".xhtml"}},
    {"application/msword", {".doc"}},
    {"application/vnd.ms-excel", {".xls"}},
    {"application/vnd.ms-powerpoint", {".ppt"}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {".docx"}},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {".xlsx"}},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {".pptx"}},
    {"application/vnd.android.package-archive", {".apk"}},
    {"message/rfc822", {".eml"}},
    {"image/jpeg", {".jpg", ".jpeg", ".jfif", ".pjp", ".pjpeg"}},
    {"image/png", {".png"}},
    {"image/apng", {".apng"}},
    {"image/avif", {".avif"}},
    {"image/bmp", {".bmp"}},
    {"image/gif", {".gif"}},
    {"image/svg+xml", {".svg"}},
    {"image/tiff", {".tif", ".tiff"}},
    {"image/webp", {".webp"}},
    {"image/vnd.microsoft.icon", {".ico"}},
    {"image/x-xbitmap", {".xbm"}},
    {"audio/flac", {".flac"}},
    {"audio/mp4", {".m4a"}},
    {"audio/mpeg", {".mp3"}},
    {"audio/ogg", {".oga", ".ogg", ".opus"}},
    {"audio/wav", {".wav"}},
    {"audio/webm", {".webm"}},
    {"video/mp4", {".mp4"}},
    {"video/ogg", {".ogv"}},
};

// Registrations known to be wrong for the media this server is made for.
struct Ignored {
  std::string_view ext;
  // Compared with the parser's output, so it must be in lower case and without parameters.
  std::string_view type;
};
const Ignored kIgnored[] = {
    {".js", "text/plain"},                   // a stale registration that breaks modules
    {".ts", "text/vnd.trolltech.linguist"},  // MPEG transport stream segments
    {".ass", "audio/aac"},                   // Advanced SubStation Alpha subtitles
};

// tchar of RFC 9110 section 5.6.2.
bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}

struct MediaType {
  std::string type;                                         // "type/subtype", lower case
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case
};

// media-type of RFC 9110 section 8.3.1: type "/" subtype *( OWS ";" OWS [parameter] ).
class MediaTypeParser {
 public:
  explicit MediaTypeParser(std::string_view s) : s_(s) {}

  // Gives nullopt at the first breach of the grammar, so a half-read type never gets out. For
  // example, Text/HTML; Charset="UTF-8" gives the type text/html and one parameter, charset with
  // the value UTF-8: names are folded, values keep their case.
  std::optional<MediaType> parse() {
    MediaType mt;
    skipOws();
    std::string_view type = token();
    if (type.empty() || !take('/')) return std::nullopt;
    std::string_view sub = token();
    if (sub.empty()) return std::nullopt;
    mt.type.reserve(type.size() + 1 + sub.size());
    for (char c : type) mt.type.push_back(lowerAscii(c));
    mt.type.push_back('/');
    for (char c : sub) mt.type.push_back(lowerAscii(c));
    while (true) {
      skipOws();
      if (i_ == s_.size()) break;
      if (!take(';')) return std::nullopt;
      skipOws();
      // Empty parameters are allowed: the second ";" of "text/html;;" is left for the next round's
      // take, and a trailing one ends the loop at the test above.
      if (i_ == s_.size() || s_[i_] == ';') continue;
      std::string_view name = token();
      if (name.empty() || !take('=')) return std::nullopt;
      std::string key;
      for (char c : name) key.push_back(lowerAscii(c));
      std::string value;
      if (i_ < s_.size() && s_[i_] == '"') {
        if (!quoted(value)) return std::nullopt;
      } else {
        value.assign(token());
        if (value.empty()) return std::nullopt;
      }
      // A repeated name makes the whole type invalid, also when the spellings differ only in case.
      for (const auto& p : mt.params)
        if (p.first == key) return std::nullopt;
      mt.params.emplace_back(std::move(key), std::move(value));
    }
    return mt;
  }

 private:
  void skipOws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool take(char c) {
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  std::string_view token() {
    size_t start = i_;
    while (i_ < s_.size() && tokenChar(static_cast<unsigned char>(s_[i_]))) ++i_;
    return s_.substr(start, i_ - start);
  }
  // Called with i_ on the opening quote; appends the unescaped value and leaves i_ after the
  // closing one. False means an unclosed string or a control character, and out may then hold a
  // part of the value.
  bool quoted(std::string& out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (i_ == s_.size()) return false;
        // The escaped byte goes through the control-character test below but not the closing-quote
        // test above, so \" adds a quote to the value.
        c = static_cast<unsigned char>(s_[i_++]);
      }
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      out.push_back(static_cast<char>(c));
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Sorting gives one order for one set of parameters: text/plain; format=flowed with charset added
// becomes text/plain; charset=utf-8; format=flowed.
std::string formatMediaType(MediaType mt) {
  std::sort(mt.params.begin(), mt.params.end());
  std::string out = std::move(mt.type);
  for (const auto& [name, value] : mt.params) {
    out.append("; ").append(name).push_back('=');
    if (isToken(value)) {
      out.append(value);
      continue;
    }
    out.push_back('"');
    for (char c : value) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

// Unicode properties for the final-sigma rule of full lower-casing (Unicode
// section 3.13): close enough for names, where the rule rarely applies.
bool cased(utf8proc_int32_t c) {
  // The mapping tests catch characters that have case without being letters by category, such as
  // circled letters.
  const utf8proc_category_t cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
         cat == UTF8PROC_CATEGORY_LT || utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
}

bool caseIgnorable(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  // Word_Break MidLetter, MidNumLet and Single_Quote.
  static constexpr utf8proc_int32_t kMid[] = {0x27,   0x2E,   0x3A,   0xB7,   0x387,  0x55F,
                                              0x5F4,  0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                              0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  return std::find(std::begin(kMid), std::end(kMid), c) != std::end(kMid);
}

// Decoded code points; a byte that does not start valid UTF-8 is kept as -1 - byte.
std::vector<utf8proc_int32_t> decode(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // Negative, so it can't be mistaken for a code point, and reversible: byte 0xE9 (233) is
      // kept as -234, and unicodeLower gets 233 back from -1 - c. The loop then moves on by one
      // byte.
      out.push_back(-1 - static_cast<utf8proc_int32_t>(*p));
      n = 1;
    } else {
      out.push_back(cp);
    }
    p += n;
    left -= n;
  }
  return out;
}

// Tells whether the sigma at index at ends a word: the nearest character before it that isn't
// case-ignorable has case, and the nearest such one after it has none or is missing. In "ΟΣ" that
// is true; in "ΟΣ.txt" the "." is passed over and "t" has case, so it is false. A byte kept as a
// negative number ends either search as a character without case.
bool finalSigma(const std::vector<utf8proc_int32_t>& cps, size_t at) {
  size_t i = at;
  bool before = false;
  while (i > 0) {
    utf8proc_int32_t c = cps[--i];
    if (c >= 0 && caseIgnorable(c)) continue;
    before = c >= 0 && cased(c);
    break;
  }
  if (!before) return false;
  for (size_t j = at + 1; j < cps.size(); ++j) {
    utf8proc_int32_t c = cps[j];
    if (c >= 0 && caseIgnorable(c)) continue;
    return !(c >= 0 && cased(c));
  }
  return true;
}

void encode(utf8proc_int32_t cp, std::string& out) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string unicodeLower(std::string_view s) {
  const std::vector<utf8proc_int32_t> cps = decode(s);
  std::string out;
  // Room for growth: U+0130 takes two bytes and its lower-case form three.
  out.reserve(s.size() + 4);
  for (size_t i = 0; i < cps.size(); ++i) {
    const utf8proc_int32_t c = cps[i];
    if (c < 0) {
      out.push_back(static_cast<char>(-1 - c));
    } else if (c == 0x130) {
      // The one unconditional full mapping that differs from the simple one:
      // capital I with dot above becomes "i" and a combining dot above.
      encode('i', out);
      encode(0x307, out);
    } else if (c == 0x3A3) {
      encode(finalSigma(cps, i) ? 0x3C2 : 0x3C3, out);
    } else {
      encode(utf8proc_tolower(c), out);
    }
  }
  return out;
}

}  // namespace

std::string lowerName(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return unicodeLower(name);
  std::string out(name);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::optional<std::string> overlayType(std::string_view ext, std::string_view type) {
  if (ext.size() < 2 || ext.front() != '.') return std::nullopt;
  std::optional<MediaType> mt = MediaTypeParser(type).parse();
  if (!mt) return std::nullopt;
  for (const Ignored& ig : kIgnored) {
    if (ext != ig.ext || mt->type != ig.type) continue;
    // Only the bare type, or the same with a UTF-8 charset, is the known mistake.
    if (mt->params.empty()) return std::nullopt;
    // The parser folds parameter names but not values, so UTF-8 has to be folded here. A
    // registration of .js as text/plain with another charset isn't refused.
    if (mt->params.size() == 1 && mt->params[0].first == "charset" &&
        lowerName(mt->params[0].second) == "utf-8")
      return std::nullopt;
  }
  const bool hasCharset = std::any_of(mt->params.begin(), mt->params.end(),
                                      [](const auto& p) { return p.first == "charset"; });
  // The parser has folded the type, so Text/Markdown is recognised too and becomes text/markdown;
  // charset=utf-8.
  if (mt->type.starts_with("text/") && !hasCharset) {
    mt->params.emplace_back("charset", "utf-8");
    return formatMediaType(std::move(*mt));
  }
  // Other registrations are taken as written, without surrounding whitespace.
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return std::string(type);
}

// The first word of a line is the type and each later one gives a registration: "image/png png
// PNG" yields .png and .PNG, and a type alone yields nothing. Words aren't checked here;
// overlayType does that in build.
std::vector<TypeRegistration> parseMimeTypes(std::string_view text) {
  std::vector<TypeRegistration> regs;
  // "\r" counts as blank so that lines ending in CR LF don't leave it on their last extension.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    line = line.substr(0, line.find('#'));
    std::string_view type;
    while (true) {
      while (!line.empty() && blank(line.front())) line.remove_prefix(1);
      if (line.empty()) break;
      size_t end = 0;
      while (end < line.size() && !blank(line[end])) ++end;
      std::string_view word = line.substr(0, end);
      line.remove_prefix(end);
      if (type.empty()) {
        type = word;
        continue;
      }
      regs.push_back(TypeRegistration{"." + std::string(word), std::string(type)});
    }
  }
  return regs;
}

std::vector<TypeRegistration> readMimeTypesFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parseMimeTypes(text.str());
}

ContentTypeTable ContentTypeTable::build(const std::vector<TypeRegistration>& regs) {
  ContentTypeTable t;
  t.map_.reserve(std::size(kBuiltIn) * 2 + regs.size());
  for (const BuiltIn& b : kBuiltIn)
    for (std::string_view ext : b.exts)
      t.map_.insert_or_assign(std::string(ext), std::string(b.type));
  for (const TypeRegistration& reg : regs) {
    // An ignored registration leaves the entry that is already there, so .js stays text/javascript
    // when the system calls it text/plain.
    if (std::optional<std::string> type = overlayType(reg.ext, reg.type))
      t.map_.insert_or_assign(reg.ext, std::move(*type));
  }
  return t;
}

const ContentTypeTable& ContentTypeTable::process() {
  static std::once_flag once;
  static std::optional<ContentTypeTable> table;
  std::call_once(once, [] {
    table.emplace(build(systemTypeRegistrations()));
    // Set only here, so a table that comes straight from build never uses the per-thread memory in
    // lookup, which can't tell tables apart.
    table->permanent_ = true;
  });
  return *table;
}

const std::string* ContentTypeTable::lookup(std::string_view ext) const {
  if (!permanent_ || !speed::kLastValueCaches) return find(ext);
  // The process table lives as long as the process, and requests in a row are
  // mostly for files of one type: each thread keeps its last answer.
  thread_local std::string lastExt;
  thread_local const std::string* lastType = nullptr;
  // Tells an empty extension looked up for the first time from the empty initial lastExt. A
  // nullptr answer is remembered like any other.
  thread_local bool known = false;
  if (known && ext == lastExt) return lastType;
  lastType = find(ext);
  lastExt.assign(ext);
  known = true;
  return lastType;
}

// An entry spelled exactly like the request wins over its lower-case form: .JPG is found directly
// when a registration gave it, else through .jpg.
const std::string* ContentTypeTable::find(std::string_view ext) const {
  if (auto it = map_.find(ext); it != map_.end()) return &it->second;
  const std::string lower = lowerName(ext);
  if (lower == ext) return nullptr;
  if (auto it = map_.find(std::string_view(lower)); it != map_.end()) return &it->second;
  return nullptr;
}

}  // namespace qk::http
