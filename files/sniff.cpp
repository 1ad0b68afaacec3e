#include "files/sniff.h"

#include <array>
#include <bit>
#include <cstdint>

namespace qk::http {

namespace {

// A byte pattern with its mask (0xFF exact, 0xDF ASCII case-insensitive, 0x00
// any byte); an empty mask means every byte is exact.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  bool skipWhitespace;  // leading whitespace bytes are ignored
  std::string_view type;
};

constexpr bool whitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Whether data starting with byte b may match sig.
constexpr bool mayStartWith(const Signature& sig, unsigned char b) {
  const unsigned char mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[0]);
  return (b & mask) == static_cast<unsigned char>(sig.pattern[0]) ||
         (sig.skipWhitespace && whitespace(b));
}

inline bool matches(const Signature& sig, std::string_view data) {
  size_t s = 0;
  if (sig.skipWhitespace) {
    while (s < data.size() && whitespace(static_cast<unsigned char>(data[s]))) ++s;
  }
  if (data.size() - s < sig.pattern.size()) return false;
  // From the last byte back: a pattern that starts with bytes it ignores (the
  // font one) fails at once on most data.
  for (size_t p = sig.pattern.size(); p-- > 0;) {
    const unsigned char mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[p]);
    if ((static_cast<unsigned char>(data[s + p]) & mask) !=
        static_cast<unsigned char>(sig.pattern[p]))
      return false;
  }
  return true;
}

// For each first byte, the signatures of a table that may match (bit i for the
// i-th): the first byte rules most of them out at once.
template <size_t N>
constexpr std::array<uint32_t, 256> candidatesByFirstByte(const Signature (&sigs)[N]) {
  static_assert(N <= 32);
  std::array<uint32_t, 256> out{};
  for (unsigned b = 0; b < 256; ++b)
    for (size_t i = 0; i < N; ++i)
      if (mayStartWith(sigs[i], static_cast<unsigned char>(b))) out[b] |= uint32_t{1} << i;
  return out;
}

// The type of the first signature of sigs, in order, that data matches; empty
// when none does.
template <size_t N>
std::string_view firstMatch(const Signature (&sigs)[N], const std::array<uint32_t, 256>& candidates,
                            std::string_view data) {
  if (data.empty()) return {};  // every pattern has bytes
  for (uint32_t left = candidates[static_cast<unsigned char>(data[0])]; left != 0;
       left &= left - 1) {
    const Signature& sig = sigs[std::countr_zero(left)];
    if (matches(sig, data)) return sig.type;
  }
  return {};
}

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// HTML tags: case-insensitive, after leading whitespace, and followed by a
// tag-terminating byte (space or ">").
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<B",      "<BODY",   "<BR", "<P",   "<!--",
};

bool htmlTag(std::string_view data) {
  size_t s = 0;
  while (s < data.size() && whitespace(static_cast<unsigned char>(data[s]))) ++s;
  data.remove_prefix(s);
  if (data.empty() || data.front() != '<') return false;  // every tag starts so
  for (std::string_view tag : kHtmlTags) {
    if (data.size() <= tag.size()) continue;
    bool same = true;
    for (size_t i = 0; i < tag.size() && same; ++i) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
      same = c == static_cast<unsigned char>(tag[i]);
    }
    const char next = data[tag.size()];
    if (same && (next == ' ' || next == '>')) return true;
  }
  return false;
}

// The tables after the HTML tags, in the order the standard tries them.
constexpr Signature kSignatures[] = {
    {"<?xml", "", true, "text/xml; charset=utf-8"},
    {"%PDF-", "", false, "application/pdf"},
    {"%!PS-Adobe-", "", false, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, kText},
    // Images.
    {"\x00\x00\x01\x00"sv, "", false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", false, "image/x-icon"},
    {"BM", "", false, "image/bmp"},
    {"GIF87a", "", false, "image/gif"},
    {"GIF89a", "", false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", false, "image/png"},
    {"\xFF\xD8\xFF", "", false, "image/jpeg"},
    // Audio and video with fixed signatures; MP4 and WebM follow in code.
    {".snd", "", false, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3", "", false, "audio/mpeg"},
    {"OggS\x00"sv, "", false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
};

constexpr Signature kLateSignatures[] = {
    // Fonts.
    {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
     std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                      "\xFF\xFF",
                      36),
     false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "", false, "font/ttf"},
    {"OTTO", "", false, "font/otf"},
    {"ttcf", "", false, "font/collection"},
    {"wOFF", "", false, "font/woff"},
    {"wOF2", "", false, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08", "", false, "application/x-gzip"},
    {"PK\x03\x04", "", false, "application/zip"},
    {"Rar \x1A\x07\x00"sv, "", false, "application/x-rar-compressed"},
    // WebAssembly binary module.
    {"\x00"
     "asm"sv,
     "", false, "application/wasm"},
};

constexpr std::array<uint32_t, 256> kCandidates = candidatesByFirstByte(kSignatures);
constexpr std::array<uint32_t, 256> kLateCandidates = candidatesByFirstByte(kLateSignatures);

// The prefix that settles most types holds every signature whole.
template <size_t N>
constexpr bool fitPrefix(const Signature (&sigs)[N]) {
  for (const Signature& sig : sigs)
    if (sig.pattern.size() > kSniffPrefixLength) return false;
  return true;
}
static_assert(fitPrefix(kSignatures) && fitPrefix(kLateSignatures));

uint32_t bigEndian32(std::string_view d) {
  return (uint32_t{static_cast<unsigned char>(d[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(d[2])} << 8) | static_cast<unsigned char>(d[3]);
}

// An ISO base media file whose "ftyp" box names an "mp4" brand, major or compatible.
bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  const uint32_t boxSize = bigEndian32(d);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 are the minor version; the compatible brands follow.
  for (size_t at = 16; at + 3 <= boxSize; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// An EBML header whose DocType element (ID 0x4282), within its first 38 bytes,
// holds "webm" (possibly after zero padding).
bool webm(std::string_view d) {
  if (d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
    if (d[i] != '\x42' || d[i + 1] != '\x82') continue;
    size_t at = i + 2;
    if (at >= d.size()) break;
    // The element's size is a variable-length integer: its length is one plus
    // the number of leading zero bits of the first byte.
    const unsigned char first = static_cast<unsigned char>(d[at]);
    size_t width = 1;
    for (unsigned char mask = 0x80; width < 8 && !(first & mask); mask >>= 1) ++width;
    at += width;
    if (at > d.size()) break;  // the size runs past the bytes we have
    while (at < d.size() && d[at] == '\0') ++at;
    if (d.substr(at, 4) == "webm") return true;
  }
  return false;
}

// Bytes that do not occur in text: C0 controls other than TAB, LF, FF, CR and ESC.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  if (htmlTag(data)) return kHtml;
  if (std::string_view type = firstMatch(kSignatures, kCandidates, data); !type.empty())
    return type;
  if (mp4(data)) return "video/mp4";
  if (webm(data)) return "video/webm";
  if (std::string_view type = firstMatch(kLateSignatures, kLateCandidates, data); !type.empty())
    return type;
  for (char c : data)
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return kText;
}

std::optional<std::string_view> sniffSettledByPrefix(std::string_view prefix) {
  if (prefix.size() < kSniffPrefixLength) return std::nullopt;
  // Markup may follow any amount of whitespace.
  const unsigned char first = static_cast<unsigned char>(prefix[0]);
  if (whitespace(first) || first == '<') return std::nullopt;
  // An MP4 "ftyp" box and an EBML header are read as far as they reach.
  if (prefix.substr(4, 4) == "ftyp" || prefix.substr(0, 4) == "\x1A\x45\xDF\xA3")
    return std::nullopt;
  // Every other signature fits in the prefix, so it matches there exactly when it
  // matches the longer data; and a binary byte in the prefix is one in the data.
  const std::string_view type = sniffContentType(prefix);
  if (type == kText) return std::nullopt;
  return type;
}

}  // namespace qk::http
