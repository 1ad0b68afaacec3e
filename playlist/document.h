// The playlist document: its records (plPlaylist, plGroup, plItem) and their exact
// JSON text. Plain values and pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qk {

struct plItem {
  std::string ID;
  std::string Name;  // the media file's stem
  std::string URL;
  std::string Type;
  bool IsLive = false;
  std::string Poster;
  std::vector<std::string> Subtitle;
  std::vector<std::string> Audio;
  std::string Chapter;
  std::string Annot;
  std::string Thumb;
  std::string Water;
};

struct plGroup {
  std::string ID;
  std::string Name;  // display name, unique within the document
  bool Expanded = true;
  std::vector<plItem> Items;
};

// Starts as the fixed head; the scan sets Title and Groups only.
struct plPlaylist {
  std::string Protocol = "QKMAP/1.0";
  std::string Type = "playlist";
  std::string Version = "1.0";
  std::string ID;
  std::string Title;
  bool AutoNext = true;
  std::string MinVer;
  std::optional<std::vector<plGroup>> Groups;  // absent (written null) when no group
};

// The document text: keys in field order, one member or element per line indented by
// two spaces per level, "[]" for an empty list, null for absent groups, no line feed
// after the closing "}". Strings escape '"', '\', control characters, "<", ">", "&",
// U+2028 and U+2029, and write each byte that is not valid UTF-8 as \ufffd.
std::string encodePlaylist(const plPlaylist& doc);

// Appends s as a JSON string literal with the escapes above.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace qk
