#include "files/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace qk::http {
namespace {

using namespace std::string_literals;

std::string mp4Header(const std::string& major, const std::string& compatible) {
  std::string box = "\0\0\0\0ftyp"s + major + "\0\0\0\0"s + compatible;
  box[3] = static_cast<char>(box.size());
  return box + "\0\0\0\x08mdat"s;
}

TEST(Sniff, SignatureFamilies) {
  struct Case {
    std::string data;
    std::string_view want;
  };
  const std::string ebml = "\x1A\x45\xDF\xA3\xA3\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s;
  const Case cases[] = {
      // HTML: case-insensitive tags after whitespace, ended by space or ">".
      {"<!DOCTYPE html>\n<p>hi", "text/html; charset=utf-8"},
      {" \t\r\n<HtMl><body>", "text/html; charset=utf-8"},
      {"<p >x", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<bogus>", "text/plain; charset=utf-8"},
      {"<a", "text/plain; charset=utf-8"},  // no terminating byte
      {"<?xml version=\"1.0\"?><MPD/>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte-order marks.
      {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"
       "h\0"s,
       "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      // Images.
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"BM\x36\0\0\0"s, "image/bmp"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"GIF87a", "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      // Audio and video.
      {".snd\0\0\0\x18"s, "audio/basic"},
      {"FORM\0\0\0\0AIFFCOMM"s, "audio/aiff"},
      {"ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
      {"OggS\0\x02\0\0"s, "application/ogg"},
      {"MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"RIFF\0\0\0\0AVI LIST"s, "video/avi"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {mp4Header("isom", "isomiso2avc1mp41"), "video/mp4"},  // compatible brand
      {mp4Header("mp42", ""), "video/mp4"},                  // major brand
      {mp4Header("M4A ", "M4A isom"), "application/octet-stream"},
      {ebml, "video/webm"},
      // Fonts.
      {std::string(34, '\1') + "LP" + "\0"s, "application/vnd.ms-fontobject"},
      {"\0\1\0\0\0\x10"s, "font/ttf"},
      {"OTTO\0\x10"s, "font/otf"},
      {"ttcf\0\1\0\0"s, "font/collection"},
      {"wOFF\0\1\0\0"s, "font/woff"},
      {"wOF2\0\1\0\0"s, "font/woff2"},
      // Archives and WebAssembly.
      {"\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"Rar \x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      // Text or binary.
      {"", "text/plain; charset=utf-8"},
      {"#EXTM3U\n#EXT-X-VERSION:3\n", "text/plain; charset=utf-8"},
      {"1\r\n00:00:01,000 --> 00:00:02,000\r\nHi\x1B[0m\x0C\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9\xFF", "text/plain; charset=utf-8"},         // high bytes are not binary
      {"\x47\x40\x11\x10\0\x42"s, "application/octet-stream"},  // transport stream
      {"text\x0B", "application/octet-stream"},
      {"text\x1C", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(sniffContentType(c.data), c.want) << c.data;
}

TEST(Sniff, LooksAtNoMoreThan512Bytes) {
  std::string text(kSniffLength, 'a');
  EXPECT_EQ(sniffContentType(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string(kSniffLength - 1, 'a') + "\x01"),
            "application/octet-stream");
  // A box size beyond what was read cannot be checked, so it is no MP4.
  std::string big = mp4Header("isom", "mp41");
  big[2] = 0x10;
  EXPECT_NE(sniffContentType(big), "video/mp4");
}

// The first bytes of a longer file settle its type only when the rest cannot
// change it; whatever they settle is what sniffing the whole would give.
TEST(Sniff, PrefixSettlesOnlyWhatTheWholeWouldGive) {
  struct Case {
    std::string data;
    bool settled;
  };
  const std::string pad(kSniffLength, 'x');
  std::string ts = "\x47\x40\x11\x10\0\x42"s + pad;
  std::string bigBox = mp4Header("isom", std::string(80, 'i') + "mp41");  // brand past 64
  std::string ebml = "\x1A\x45\xDF\xA3\xA3\x42\x86\x81\x01"s + std::string(60, '\0') + pad;
  const Case cases[] = {
      {ts, true},                                      // transport stream
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s + pad, true},  // picture
      {std::string(34, '\1') + "LP" + pad, true},      // font: last bytes of its pattern
      {"ID3\x04" + pad, true},                         // audio: signature, then text
      {pad + "\x01", false},                           // text for 64 bytes, binary later
      {std::string(70, ' ') + "<html>" + pad, false},  // markup after whitespace
      {"<?xml version=\"1.0\"?>" + pad, false},        // markup at once
      {bigBox + pad, false},                           // MP4 box reaching past 64
      {ebml, false},                                   // EBML header
      {"\xEF\xBB\xBF" + pad, false},                   // UTF-8 text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 16));
    std::optional<std::string_view> got =
        sniffSettledByPrefix(std::string_view(c.data).substr(0, kSniffPrefixLength));
    EXPECT_EQ(got.has_value(), c.settled);
    if (got) {
      EXPECT_EQ(*got, sniffContentType(c.data));
    }
  }
  EXPECT_EQ(sniffContentType(bigBox + pad), "video/mp4");
  EXPECT_FALSE(sniffSettledByPrefix(ts.substr(0, kSniffPrefixLength - 1)));  // too short to tell
}

// Found by fuzzing: a DocType whose size field is wider than the bytes left made
// the WebM check read past the end (std::out_of_range, the request's connection lost).
TEST(Sniff, EbmlSizeFieldPastTheEnd) {
  // EBML magic, then a DocType element whose size runs beyond the data.
  const std::string crash("\x1a\x45\xdf\xa3\x9f\x42\x82\x00\x00\x54\x00\xe2\xe2\x1d", 14);
  EXPECT_EQ(sniffContentType(crash), "application/octet-stream");
  const std::string cut("\x1a\x45\xdf\xa3\x42\x82\x01", 7);
  EXPECT_EQ(sniffContentType(cut), "application/octet-stream");
}

}  // namespace
}  // namespace qk::http
