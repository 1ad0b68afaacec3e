/*
 * Turns a playlist record into its JSON text by appending to a single string, with no intermediate
 * tree. encodePlaylist sizes that string and hands it to an Encoder, which walks document, groups
 * and items in nested calls. Values of text fields and list elements go through appendJSONString,
 * while keys, booleans and punctuation are appended directly. The order of the calls is the order
 * of the keys in the output.
 */
#include "playlist/document.h"

#include "playlist/utf8.h"

namespace qk {

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Copy the run of characters that need no escape in one go.
    size_t j = i;
    while (j < n) {
      unsigned char b = static_cast<unsigned char>(s[j]);
      // Bytes from 0x80 up stop the run too, because they must be decoded before it is known
      // whether they can be copied. 0x7f passes through unescaped.
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i == n) break;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:  // other control characters, "<", ">", "&"
          out.append("\\u00");
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 15]);
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = utf8::decode(s.substr(i), &cp);
    if (len == 0) {
      out.append("\\ufffd");
      // Skip just one byte, so that decoding resumes at the very next one and a valid sequence
      // after a bad byte is kept.
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Line terminators in JavaScript source, though not in JSON.
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

namespace {

// Writes commas and indentation by hand: each member or element is told whether another follows,
// and levels are fixed numbers that must match the nesting. Holds a reference to the output
// string, which must outlive it.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  void document(const plPlaylist& doc) {
    out_.append("{\n");
    text(1, "qkp_protocol", doc.Protocol);
    text(1, "qkp_type", doc.Type);
    text(1, "qkp_version", doc.Version);
    text(1, "id", doc.ID);
    text(1, "title", doc.Title);
    boolean(1, "autoPlayNext", doc.AutoNext);
    text(1, "player_min_version", doc.MinVer);
    key(1, "groups");
    if (!doc.Groups) {
      out_.append("null");
    } else {
      list(1, *doc.Groups, [this](const plGroup& g, bool more) { group(g, more); });
    }
    out_.append("\n}");
  }

 private:
  void indent(int level) { out_.append(static_cast<size_t>(2 * level), ' '); }
  // k is written without escaping, so it must be a plain literal that needs none.
  void key(int level, std::string_view k) {
    indent(level);
    out_.push_back('"');
    out_.append(k);
    out_.append("\": ");
  }
  void end(bool more) { out_.append(more ? ",\n" : "\n"); }
  void text(int level, std::string_view k, std::string_view v, bool more = true) {
    key(level, k);
    appendJSONString(out_, v);
    end(more);
  }
  void boolean(int level, std::string_view k, bool v) {
    key(level, k);
    out_.append(v ? "true" : "false");
    end(true);
  }
  // A list whose key stands at level: "[]", or "[" ... "]" with the elements one
  // level deeper, each written by element(value, hasSuccessor). No line end after.
  template <class T, class F>
  void list(int level, const std::vector<T>& values, F element) {
    if (values.empty()) {
      out_.append("[]");
      return;
    }
    out_.append("[\n");
    // The last element gets false and so no comma: with two values the calls receive true, then
    // false.
    for (size_t i = 0; i < values.size(); ++i) element(values[i], i + 1 < values.size());
    indent(level);
    out_.push_back(']');
  }
  void textList(int level, std::string_view k, const std::vector<std::string>& values) {
    key(level, k);
    list(level, values, [&](const std::string& v, bool more) {
      indent(level + 1);
      appendJSONString(out_, v);
      end(more);
    });
    end(true);
  }
  void group(const plGroup& g, bool more) {
    indent(2);
    out_.append("{\n");
    text(3, "id", g.ID);
    text(3, "name", g.Name);
    boolean(3, "expanded", g.Expanded);
    key(3, "items");
    // This list stands at level 3, which is why item() indents its braces by 4 and its members by
    // 5. The lambda's more concerns the item; the outer one, used below, concerns the group.
    list(3, g.Items, [this](const plItem& it, bool more) { item(it, more); });
    out_.push_back('\n');
    indent(2);
    out_.push_back('}');
    end(more);
  }
  void item(const plItem& it, bool more) {
    indent(4);
    out_.append("{\n");
    text(5, "id", it.ID);
    text(5, "name", it.Name);
    text(5, "url", it.URL);
    text(5, "type", it.Type);
    boolean(5, "isLive", it.IsLive);
    text(5, "poster", it.Poster);
    textList(5, "subtitle", it.Subtitle);
    textList(5, "audioTracks", it.Audio);
    text(5, "chapter", it.Chapter);
    text(5, "annotation", it.Annot);
    text(5, "thumbnail", it.Thumb);
    // Last member, so no comma; a member added after it must take over the false.
    text(5, "watermark", it.Water, false);
    indent(4);
    out_.push_back('}');
    end(more);
  }

  std::string& out_;
};

}  // namespace

std::string encodePlaylist(const plPlaylist& doc) {
  std::string out;
  size_t items = 0;
  if (doc.Groups)
    for (const plGroup& g : *doc.Groups) items += g.Items.size();
  // Only an estimate to limit reallocation: three items reserve 2048 bytes, and longer text still
  // grows the string.
  out.reserve(512 + items * 512);
  Encoder(out).document(doc);
  return out;
}

}  // namespace qk
