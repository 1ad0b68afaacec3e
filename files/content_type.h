// The content-type table: file extension (with its ".") to media type, made of the
// built-in entries overlaid by the system's registrations, and its lookup rules. A
// table never changes once built; the process table is built once, on first use,
// under std::call_once, and is then read from any thread without locks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qk::http {

// One registration of the system: an extension with its leading "." and a type.
struct TypeRegistration {
  std::string ext;
  std::string type;
};

class ContentTypeTable {
 public:
  // The built-in table overlaid by regs in order, under the overlay rules of
  // overlayType (a later registration replaces an earlier one).
  static ContentTypeTable build(const std::vector<TypeRegistration>& regs);
  // The process table: the built-in one overlaid by systemTypeRegistrations().
  static const ContentTypeTable& process();

  // The type of an extension as spelled, else of its lower-case form (lowerName);
  // nullptr when neither is in the table.
  const std::string* lookup(std::string_view ext) const;
  size_t size() const { return map_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const std::string* find(std::string_view ext) const;

  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> map_;
  bool permanent_ = false;  // the process table, which is never destroyed
};

// The system's registrations: the entries of /etc/mime.types on POSIX systems (a
// missing file adds nothing), the registry's "Content Type" values on Windows.
std::vector<TypeRegistration> systemTypeRegistrations();

// The registrations of a mime.types file: lines of a type followed by its
// extensions (without "."), separated by spaces or tabs; "#" starts a comment.
// A file that cannot be read gives none.
std::vector<TypeRegistration> readMimeTypesFile(const std::string& path);
std::vector<TypeRegistration> parseMimeTypes(std::string_view text);

// What a registration adds to the table, or nullopt when it is ignored: an
// extension shorter than two characters or without a leading "."; a type that is
// not a media type; ".js" as plain text; ".ts" as a Qt translation file and
// ".ass" as AAC audio (both wrong for media work: HLS segments and subtitles). A
// "text/" type without a charset gets "charset=utf-8" and is written out again.
std::optional<std::string> overlayType(std::string_view ext, std::string_view type);

// The lower-case form of a name: ASCII letters folded, and a name with non-ASCII
// bytes lower-cased by the full Unicode mappings (bytes that are not UTF-8 stay).
std::string lowerName(std::string_view name);

}  // namespace qk::http
