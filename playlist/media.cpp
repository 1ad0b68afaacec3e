#include "playlist/media.h"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "base/text.h"
#include "base/working_dir.h"
#include "playlist/utf8.h"

namespace qk {

std::optional<std::string_view> mediaTypeOf(std::string_view lowerExt) {
  for (const MediaExt& m : mediaTypeByExt)
    if (m.ext == lowerExt) return m.type;
  return std::nullopt;
}

bool isSubtitleExt(std::string_view lowerExt) {
  for (std::string_view e : subtitleExts)
    if (e == lowerExt) return true;
  return false;
}

bool isAudioExt(std::string_view lowerExt) {
  for (std::string_view e : audioExts)
    if (e == lowerExt) return true;
  return false;
}

std::string_view fileStem(std::string_view name) {
  return name.substr(0, name.size() - fileExtension(name).size());
}

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = utf8::decode(text.substr(i), &cp);
    if (len == 0) {
      out.push_back(static_cast<char>(b));  // not UTF-8: kept as it is
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n =
        utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    i += len;
  }
  return out;
}

std::string lowerExt(std::string_view name) { return lowerText(fileExtension(name)); }

uint64_t uniformBelow(uint64_t n, const RandomWords& next) {
  // 2^64 mod n: the words below it are the surplus that would bias x % n.
  const uint64_t surplus = (0 - n) % n;
  uint64_t x = next();
  // A sound source is rejected with probability below n / 2^64; the bound only
  // keeps a broken one from looping for ever.
  for (int tries = 0; x < surplus && tries < 64; ++tries) x = next();
  return x % n;
}

namespace {

const EVP_MD* md5() {
  // Fetched once: an implicit fetch on every digest costs more than the digest.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
  }();
  return md;
}

class ProcessRandom {
 public:
  ProcessRandom() {
    std::array<uint32_t, 8> seed{};
    try {
      std::random_device device;
      for (uint32_t& w : seed) w = device();
    } catch (...) {
      // No entropy device: fall back to what differs from run to run.
      auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
      seed[0] = static_cast<uint32_t>(now);
      seed[1] = static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32);
      auto steady = std::chrono::steady_clock::now().time_since_epoch().count();
      seed[2] = static_cast<uint32_t>(steady);
      seed[3] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));  // moved by ASLR
    }
    std::seed_seq seq(seed.begin(), seed.end());
    gen_.seed(seq);
  }
  uint64_t next() {
    std::lock_guard<std::mutex> lock(mu_);
    return gen_();
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

ProcessRandom& processRandom() {
  static ProcessRandom r;
  return r;
}

}  // namespace

std::string md5Prefix8(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, md5(), nullptr) != 1 || size < 4)
    return "00000000";  // no MD5 in this OpenSSL configuration
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  return out;
}

std::string plSafeID(std::string_view text, const RandomWords& next) {
  std::string id = md5Prefix8(text);
  unsigned n = static_cast<unsigned>(uniformBelow(900, next)) + 100;
  id.push_back('_');
  id.push_back(static_cast<char>('0' + n / 100));
  id.push_back(static_cast<char>('0' + n / 10 % 10));
  id.push_back(static_cast<char>('0' + n % 10));
  return id;
}

std::string plSafeID(std::string_view text) {
  static const RandomWords processWords = [] { return processRandom().next(); };
  return plSafeID(text, processWords);
}

namespace {

void appendURLPart(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto escape = [&](unsigned char b) {
    out.push_back('%');
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // "%" would start an escape, "#" a fragment, "?" a query; browsers read "\" as
      // "/" and drop tabs and line feeds.
      if (b <= 0x20 || b == 0x7F || b == '%' || b == '#' || b == '?' || b == '\\')
        escape(b);
      else
        out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = utf8::decode(s.substr(i), &cp);
    if (len == 0) {
      // Escaped, the byte reaches the server intact instead of being replaced when
      // the document is encoded.
      escape(b);
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
}

}  // namespace

std::string plURL(std::string_view base, std::string_view rel, std::string_view name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + rel.size() + name.size() + 8);
  url.append(base);
  url.push_back('/');
  if (!rel.empty() && rel != ".") {
    // Folders are joined by the system's separator; a URL joins them by "/".
    const char sep = pathSeparator();
    if (sep == '/') {
      appendURLPart(url, rel);
    } else {
      std::string joined(rel);
      std::replace(joined.begin(), joined.end(), sep, '/');
      appendURLPart(url, joined);
    }
    url.push_back('/');
  }
  appendURLPart(url, name);
  return url;
}

}  // namespace qk
