// Small text helpers every folder uses: ASCII lower-casing and the extension of
// a file name. Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace qk {

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The tail of name from its last "." on (dot included), found scanning backwards
// and stopping at a "/"; empty when there is none. "name." has the extension ".".
constexpr std::string_view fileExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace qk
