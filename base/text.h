// Small text helpers every folder uses: ASCII lower-casing, byte classes and the
// extension of a file name. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qk {

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The eight bytes of w with each ASCII capital lower-cased: 0x20 goes into every
// byte in 'A'..'Z'. The sums are taken of the low seven bits, so no byte carries
// into the next, and a byte of 0x80 or more is left as it is.
constexpr uint64_t lowerAsciiWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t low = w & (0x7F * kOnes);
  const uint64_t fromA = low + (0x80 - 'A') * kOnes;      // top bit: at least 'A'
  const uint64_t pastZ = low + (0x80 - 'Z' - 1) * kOnes;  // top bit: past 'Z'
  const uint64_t capital = fromA & ~pastZ & ~w & (0x80 * kOnes);
  return w | (capital >> 2);
}

// A table that is true for ASCII letters, digits and the bytes of extra: built at
// compile time for checks that look at every byte of a path or a field.
constexpr std::array<bool, 256> alnumOr(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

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
