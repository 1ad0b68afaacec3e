// The playlist vocabulary: the extension tables, the extension and stem of a file name,
// lower-casing, the group and item identifiers (plSafeID) and the URL of a served file
// (plURL). The tables are constants; plSafeID draws from one process-wide generator
// behind a lock. Everything here is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qk {

struct MediaExt {
  std::string_view ext;   // lower case, with its dot
  std::string_view type;  // the item type announced to the player
};

// A file is a media file exactly when its lower-cased extension is a key here.
inline constexpr std::array<MediaExt, 13> mediaTypeByExt{{
    {".mp4", "mp4"},
    {".m4v", "mp4"},
    {".mkv", "mp4"},
    {".mov", "mp4"},
    {".webm", "mp4"},
    {".ogg", "mp4"},
    {".m3u8", "hls"},
    {".mpd", "dash"},
    {".flv", "flv"},
    {".mp3", "mp4"},
    {".m4a", "mp4"},
    {".aac", "mp4"},
    {".wav", "mp4"},
}};

inline constexpr std::array<std::string_view, 4> subtitleExts{".srt", ".vtt", ".ass", ".ssa"};

// All of these are media extensions as well, so such files always become items.
inline constexpr std::array<std::string_view, 3> audioExts{".m4a", ".aac", ".mp3"};

// Item type for a lower-case extension, or nothing when it is not a media extension.
std::optional<std::string_view> mediaTypeOf(std::string_view lowerExt);
bool isSubtitleExt(std::string_view lowerExt);
bool isAudioExt(std::string_view lowerExt);

// name without fileExtension(name) (base/text.h), as spelled.
std::string_view fileStem(std::string_view name);

// Unicode simple lower-case mapping, code point by code point; bytes that are not
// part of valid UTF-8 are kept as they are.
std::string lowerText(std::string_view text);
// lowerText(fileExtension(name)).
std::string lowerExt(std::string_view name);

// A source of uniformly distributed 64-bit words.
using RandomWords = std::function<uint64_t()>;

// A number drawn uniformly from [0, n) (n > 0): words from the top of the range that
// would favour small results are rejected and drawn again.
uint64_t uniformBelow(uint64_t n, const RandomWords& next);

// The first 8 lower-case hexadecimal digits of the MD5 digest of text.
std::string md5Prefix8(std::string_view text);

// md5Prefix8(text), "_", and a number drawn uniformly from 100 to 999: 12 characters.
// The process-wide generator is seeded unpredictably when first used.
std::string plSafeID(std::string_view text);
// The same, drawing from the given source instead (for tests).
std::string plSafeID(std::string_view text, const RandomWords& next);

// URL of the file name in the directory rel (relative to the served directory, "/"
// separated; "" or "." for the served directory itself) under base, which may end in
// "/". In rel and name a space becomes "%20"; so do, as "%XX", the characters that
// would otherwise end or alter the path of a URL ("%", "#", "?", "\", control
// characters) and bytes that are not valid UTF-8. Everything else is written as it
// stands, letters outside ASCII included.
std::string plURL(std::string_view base, std::string_view rel, std::string_view name);

}  // namespace qk
