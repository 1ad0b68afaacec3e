#include "cli/options.h"

#include <gtest/gtest.h>

namespace qk::cli {
namespace {

using Args = std::vector<std::string>;

struct OkCase {
  Args args;
  long long port;
  std::string dir;
  bool cache;
  bool tls;
  const char* why;
};

TEST(Options, AcceptedForms) {
  const OkCase cases[] = {
      {{}, 8000, ".", false, false, "defaults"},
      {{"--port=9000"}, 9000, ".", false, false, "two hyphens and name=value"},
      {{"-port", "0x1F40"}, 8000, ".", false, false, "hex"},
      {{"-port", "1_000"}, 1000, ".", false, false, "underscore between digits"},
      {{"-port", "0o17"}, 15, ".", false, false, "0o octal"},
      {{"-port", "017"}, 15, ".", false, false, "leading-zero octal"},
      {{"-port", "0b101"}, 5, ".", false, false, "binary"},
      {{"-port", "0x_1F"}, 31, ".", false, false, "underscore after the base prefix"},
      {{"-port", "-1"}, -1, ".", false, false, "the next argument even when it starts with -"},
      {{"-port", "+7"}, 7, ".", false, false, "plus sign"},
      {{"-port", "1", "-port", "2"}, 2, ".", false, false, "last one wins"},
      {{"./site", "-port", "9000"}, 8000, ".", false, false, "a non-option ends the options"},
      {{"./site", "-h"}, 8000, ".", false, false, "help after a non-option is ignored"},
      {{"-cache", "false"}, 8000, ".", true, false, "a boolean never takes the next argument"},
      {{"-cache=false"}, 8000, ".", false, false, "boolean with =false"},
      {{"-cache=T"}, 8000, ".", true, false, "boolean T"},
      {{"-dir="}, 8000, "", false, false, "empty text value"},
      {{"-dir", "-x"}, 8000, "-x", false, false, "text takes the next argument verbatim"},
      {{"--", "-port", "1"}, 8000, ".", false, false, "-- ends the options"},
      {{"-", "-port", "1"}, 8000, ".", false, false, "a lone - ends the options"},
      {{"-https=false", "-cert", "c.pem", "-key", "k.pem"},
       8000,
       ".",
       false,
       true,
       "a cert alone turns TLS on"},
      {{"-port", "9223372036854775807"}, 9223372036854775807LL, ".", false, false, "max int64"},
  };
  for (const OkCase& c : cases) {
    ParseResult r = parseOptions(c.args);
    ASSERT_EQ(r.outcome, ParseResult::Outcome::ok) << c.why << ": " << r.message;
    EXPECT_EQ(r.options.port, c.port) << c.why;
    EXPECT_EQ(r.options.dir, c.dir) << c.why;
    EXPECT_EQ(r.options.cache, c.cache) << c.why;
    EXPECT_EQ(r.options.tlsOn(), c.tls) << c.why;
  }
}

TEST(Options, MinimumInt64) {
  ParseResult r = parseOptions({"-port", "-9223372036854775808"});
  ASSERT_EQ(r.outcome, ParseResult::Outcome::ok);
  EXPECT_EQ(r.options.port, std::numeric_limits<long long>::min());
}

struct FailCase {
  Args args;
  ParseResult::Outcome outcome;
  std::string message;
};

TEST(Options, ErrorsAndHelp) {
  const FailCase cases[] = {
      {{"-h"}, ParseResult::Outcome::help, ""},
      {{"-help"}, ParseResult::Outcome::help, ""},
      {{"--help"}, ParseResult::Outcome::help, ""},
      {{"-h=1"}, ParseResult::Outcome::help, ""},
      {{"-x"}, ParseResult::Outcome::error, "flag provided but not defined: -x"},
      {{"--x=1"}, ParseResult::Outcome::error, "flag provided but not defined: -x"},
      {{"-Port", "1"}, ParseResult::Outcome::error, "flag provided but not defined: -Port"},
      {{"---port"}, ParseResult::Outcome::error, "bad flag syntax: ---port"},
      {{"-=1"}, ParseResult::Outcome::error, "bad flag syntax: -=1"},
      {{"-port"}, ParseResult::Outcome::error, "flag needs an argument: -port"},
      {{"-dir"}, ParseResult::Outcome::error, "flag needs an argument: -dir"},
      {{"-port", "abc"},
       ParseResult::Outcome::error,
       "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "1__0"},
       ParseResult::Outcome::error,
       "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port", "_1"},
       ParseResult::Outcome::error,
       "invalid value \"_1\" for flag -port: parse error"},
      {{"-port", "1_"},
       ParseResult::Outcome::error,
       "invalid value \"1_\" for flag -port: parse error"},
      {{"-port", "08"},
       ParseResult::Outcome::error,
       "invalid value \"08\" for flag -port: parse error"},
      {{"-port", "0x"},
       ParseResult::Outcome::error,
       "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", ""},
       ParseResult::Outcome::error,
       "invalid value \"\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"},
       ParseResult::Outcome::error,
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-cache=yes"},
       ParseResult::Outcome::error,
       "invalid boolean value \"yes\" for -cache: parse error"},
      {{"-watch="},
       ParseResult::Outcome::error,
       "invalid boolean value \"\" for -watch: parse error"},
      {{"-x", "-h"}, ParseResult::Outcome::error, "flag provided but not defined: -x"},
      {{"-port", "a\"b\n"},
       ParseResult::Outcome::error,
       "invalid value \"a\\\"b\\n\" for flag -port: parse error"},
  };
  for (const FailCase& c : cases) {
    ParseResult r = parseOptions(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message) << c.args[0];
    EXPECT_EQ(r.exitStatus(), c.outcome == ParseResult::Outcome::help ? 0 : 2);
  }
}

TEST(Options, TextOptionsKeepValues) {
  ParseResult r = parseOptions({"-title", "A & B", "-host=192.168.1.50", "-cert", "c", "-key=k",
                                "-writecert", "-watch", "-https"});
  ASSERT_EQ(r.outcome, ParseResult::Outcome::ok);
  EXPECT_EQ(r.options.title, "A & B");
  EXPECT_EQ(r.options.host, "192.168.1.50");
  EXPECT_EQ(r.options.cert, "c");
  EXPECT_EQ(r.options.key, "k");
  EXPECT_TRUE(r.options.writecert);
  EXPECT_TRUE(r.options.watch);
  EXPECT_TRUE(r.options.https);
}

}  // namespace
}  // namespace qk::cli
