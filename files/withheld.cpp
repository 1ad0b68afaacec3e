/*
 * Reduces a file name to a key shared by spellings that differ only in ASCII case, trailing dots
 * and spaces, or two letters whose uppercase is S or I.
 */
#include "files/withheld.h"

namespace qk::http {

// "A.KEY. ." gives "a.key"; a name of only dots and spaces gives an empty key.
std::string windowsNameKey(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  std::string key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == '\xC5' && i + 1 < name.size() && name[i + 1] == '\xBF') {
      key.push_back('s');  // U+017F LATIN SMALL LETTER LONG S
      ++i;
    } else if (c == '\xC4' && i + 1 < name.size() && name[i + 1] == '\xB1') {
      key.push_back('i');  // U+0131 LATIN SMALL LETTER DOTLESS I
      ++i;
    } else {
      // Other non-ASCII letters keep their case, and a lead byte cut off at the end is copied as
      // it is.
      key.push_back(c);
    }
  }
  return key;
}

}  // namespace qk::http
