// The playlist encoder on arbitrary names: the input, split at NUL bytes, gives
// the title, group names and item fields. The document must be valid UTF-8 and one
// complete JSON value whose strings carry no raw '<', '>' or '&'. The same names
// as directories get display names that are all different.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "playlist/document.h"
#include "playlist/scan.h"

namespace {

// A strict JSON reader over the encoder's output; false on anything malformed.
class Json {
 public:
  explicit Json(std::string_view s) : s_(s) {}
  // The comma operator skips trailing white space before the end test, so a second value or stray
  // bytes after the first one fail.
  bool document() { return value(0) && (skip(), i_ == s_.size()); }

 private:
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
  }
  // Moves forward only on a match, so a caller may try one literal and then another at the same
  // place. i_ never passes the end of the text, which substr needs in order not to throw.
  bool lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool value(int depth) {
    // Bounds the recursion through container(), so deep nesting fails here instead of using up the
    // stack.
    if (depth > 16) return false;
    skip();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return string();
    if (c == '{') return container(depth, '}', true);
    if (c == '[') return container(depth, ']', false);
    if (c == 't') return lit("true");
    if (c == 'f') return lit("false");
    if (c == 'n') return lit("null");
    return false;  // the document holds no numbers
  }
  bool container(int depth, char close, bool object) {
    ++i_;
    skip();
    // An empty container ends here; the loop below demands at least one element.
    if (i_ < s_.size() && s_[i_] == close) return ++i_, true;
    for (;;) {
      if (object) {
        skip();
        if (i_ >= s_.size() || s_[i_] != '"' || !string()) return false;
        skip();
        if (!lit(":")) return false;
      }
      if (!value(depth + 1)) return false;
      skip();
      // A comma must be followed by another element: "[true,]" goes round again, value() meets the
      // "]" and the text is refused.
      if (lit(",")) continue;
      return lit(std::string_view(&close, 1));
    }
  }
  bool string() {
    ++i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (e == 'u') {
        // Checks only that four hex digits follow. The code unit they give is not looked at, so an
        // escaped lone surrogate passes.
        for (int k = 0; k < 4; ++k, ++i_)
          if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // such as 0x80 fits no case and gives 0, which is refused.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte: the mask is 0x1f for two bytes, 0x0f for three and
    // 0x07 for four.
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    // The smallest code point for each length, indexed by n, to refuse overlong forms: C0 80
    // decodes to 0, below the 0x80 that two bytes must reach.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    size_t nul = in.find('\0', start);
    names.emplace_back(in.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  qk::plPlaylist doc;
  doc.Title = names[0];
  doc.ID = names.back();
  if (names.size() > 1) {
    doc.Groups.emplace();
    for (size_t i = 1; i < names.size(); ++i) {
      // The first item always opens a group, since back() below needs one; after that every index
      // divisible by three does. Five names give items 1 and 2 in the first group, 3 and 4 in the
      // second.
      if (doc.Groups->empty() || i % 3 == 0) {
        qk::plGroup g;
        g.ID = std::to_string(i);
        g.Name = names[i];
        doc.Groups->push_back(std::move(g));
      }
      qk::plItem item;
      item.ID = names[i - 1];
      item.Name = names[i];
      item.URL = "http://h/" + names[i];
      item.Type = "video";
      if (i % 2) item.Subtitle.push_back(names[i]);
      doc.Groups->back().Items.push_back(std::move(item));
    }
  }
  std::string text = qk::encodePlaylist(doc);
  // UTF-8 is checked on its own because the JSON reader lets bytes from 0x80 up pass inside
  // strings. The input names may be any bytes at all.
  if (!validUtf8(text) || !Json(text).document()) std::abort();

  // Display names: directories below a root, in ascending byte order, unique.
  std::set<std::string> dirs;
  // Keeps only names that can be one directory element. The set removes duplicates and sorts by
  // byte, which gives plDisplayNames its ascending, distinct input.
  for (const std::string& n : names)
    if (!n.empty() && n.find('/') == std::string::npos && n != "." && n != "..")
      dirs.insert("/r/" + n);
  std::vector<std::string> sorted(dirs.begin(), dirs.end());
  std::vector<std::string> shown = qk::plDisplayNames("/r", sorted);
  if (shown.size() != sorted.size()) std::abort();
  if (std::set<std::string>(shown.begin(), shown.end()).size() != shown.size()) std::abort();
  return 0;
}
