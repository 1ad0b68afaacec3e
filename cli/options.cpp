/*
 * Turns the argument list into an Options value, a help request or an error message. parseOptions
 * walks the arguments from left to right and looks each name up in kOptions, whose kind decides
 * how the value is read: parseBool and setBool for flags, setText for text, parseInt64 for the
 * port. The first bad argument ends the parse, and a repeated option overwrites the earlier value.
 */
#include "cli/options.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "base/quote.h"

namespace qk::cli {

namespace {

enum class Kind { integer, text, flag };

struct OptionDef {
  const char* name;
  Kind kind;
};

// A new flag or text name also needs a branch in setBool or setText, which ignore names they don't
// know; an integer entry is stored in the port.
constexpr OptionDef kOptions[] = {
    {"port", Kind::integer}, {"dir", Kind::text},  {"cache", Kind::flag},     {"https", Kind::flag},
    {"cert", Kind::text},    {"key", Kind::text},  {"writecert", Kind::flag}, {"watch", Kind::flag},
    {"title", Kind::text},   {"host", Kind::text},
};

const OptionDef* findOption(const std::string& name) {
  for (const OptionDef& d : kOptions)
    if (name == d.name) return &d;
  return nullptr;
}

std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
    return false;
  return std::nullopt;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than every base, so the callers' one comparison rejects non-digits too.
  return 99;
}

// Underscores must sit between digits, or between a base prefix and a digit.
bool underscoresOk(const std::string& s, size_t start, bool hasPrefix, int base) {
  // The last thing seen: '0' a digit or base prefix, '_' an underscore, '^' nothing yet. So
  // "0x_1f" passes, while "_1", "1__2" and "1_" fail.
  char saw = hasPrefix ? '0' : '^';
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (digitValue(c) < base) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      return false;
    }
  }
  return saw != '_';
}

void setBool(const OptionDef& d, bool v, Options& o) {
  std::string n = d.name;
  if (n == "cache")
    o.cache = v;
  else if (n == "https")
    o.https = v;
  else if (n == "writecert")
    o.writecert = v;
  else if (n == "watch")
    o.watch = v;
}

void setText(const OptionDef& d, const std::string& v, Options& o) {
  std::string n = d.name;
  if (n == "dir")
    o.dir = v;
  else if (n == "cert")
    o.cert = v;
  else if (n == "key")
    o.key = v;
  else if (n == "title")
    o.title = v;
  else if (n == "host")
    o.host = v;
}

}  // namespace

// Returns "" on success or the reason for failure; out is written only on success.
std::string parseInt64(const std::string& text, long long& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  bool prefix = false;
  if (i < text.size() && text[i] == '0') {
    base = 8;
    if (i + 1 < text.size()) {
      char p = static_cast<char>(text[i + 1] | 0x20);
      if (p == 'x')
        base = 16, prefix = true;
      else if (p == 'o')
        base = 8, prefix = true;
      else if (p == 'b')
        base = 2, prefix = true;
    }
    // Without a prefix letter the leading zero stays as a digit, so "0" gives 0, while a bare "0x"
    // has nothing left and fails.
    if (prefix) i += 2;
  }
  if (i >= text.size()) return "parse error";
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool underscores = false;
  for (size_t k = i; k < text.size(); ++k) {
    char c = text[k];
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return "parse error";
    // Tested before multiplying, so value can't wrap. In base 10 with the positive limit,
    // 922337203685477580 may still take a 7 but not an 8.
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return "value out of range";
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !underscoresOk(text, i, prefix, base)) return "parse error";
  if (negative) {
    // The magnitude 2^63 has no positive long long to negate, so the minimum is given directly.
    out = value == (uint64_t{1} << 63) ? std::numeric_limits<long long>::min()
                                       : -static_cast<long long>(value);
  } else {
    out = static_cast<long long>(value);
  }
  return "";
}

ParseResult parseOptions(const std::vector<std::string>& args) {
  ParseResult res;
  Options& o = res.options;
  auto fail = [&](std::string msg) {
    res.outcome = ParseResult::Outcome::error;
    res.message = std::move(msg);
    return res;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      hyphens = 2;
    }
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits: "-title=a=b" gives "a=b", and "-dir=" gives an empty value that
    // still counts as given.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const OptionDef* def = findOption(name);
    if (!def) {
      if (name == "h" || name == "help") {
        res.outcome = ParseResult::Outcome::help;
        return res;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (def->kind == Kind::flag) {
      // A flag never takes the next argument: "-cache false" turns cache on, then parsing stops at
      // "false".
      bool v = true;
      if (hasValue) {
        std::optional<bool> b = parseBool(value);
        if (!b)
          return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
        v = *b;
      }
      setBool(*def, v, o);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken as it stands, even with a leading hyphen: "-port -5" reads -5.
      value = args[++i];
    }
    if (def->kind == Kind::integer) {
      std::string reason = parseInt64(value, o.port);
      if (!reason.empty())
        return fail("invalid value " + quote(value) + " for flag -" + name + ": " + reason);
    } else {
      setText(*def, value, o);
    }
  }
  return res;
}

}  // namespace qk::cli
