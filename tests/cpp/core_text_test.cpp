#include <doctest/doctest.h>

#include <string>

#include "core/logging.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"

using namespace kolma;

TEST_CASE("UTF-8 validation agrees with lossy decoding") {
  const std::string cases[] = {
      "",
      "plain ascii that is longer than eight bytes",
      "caf\xc3\xa9",
      "\xe2\x82\xac euro",
      "\xf0\x9f\x98\x80 emoji",
      "bad \xff byte",
      "truncated \xe2\x82",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "above max \xf4\x90\x80\x80",
      "lone continuation \x80",
      std::string("nul \0 inside", 12),
      "12345678\xc3",
  };
  for (const std::string& s : cases) {
    CAPTURE(s);
    CHECK(core::is_valid_utf8(s) == (core::lossy_utf8(s) == s));
  }
  CHECK(core::lossy_utf8("a\xff" "b") == "a\xEF\xBF\xBD" "b");
  CHECK(core::lossy_utf8("\xe2\x82" "x") == "\xEF\xBF\xBD" "x");
}

TEST_CASE("log lines: message first, typed fields, no stray space without a message") {
  std::string line = log::format_line_for_test(log::Level::Warn, "kolma_native", "Loaded",
                                               {log::str("file", "a\"b"), log::u64("n", 3), log::debug_opt("g", {})});
  CHECK(line.find("\x1b[33m WARN\x1b[0m \x1b[2mkolma_native\x1b[0m\x1b[2m:\x1b[0m Loaded \x1b[3mfile\x1b[0m\x1b[2m=\x1b[0m\"a\\\"b\" "
                  "\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m3 \x1b[3mg\x1b[0m\x1b[2m=\x1b[0mNone\n") != std::string::npos);
  std::string bare = log::format_line_for_test(log::Level::Error, "kolma_atlas", "", {log::display("error", "boom")});
  CHECK(bare.find("\x1b[2m:\x1b[0m \x1b[3merror\x1b[0m\x1b[2m=\x1b[0mboom\n") != std::string::npos);
}

TEST_CASE("log filter directives") {
  struct Case {
    const char* text;
    bool valid;
    log::Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", true, log::Level::Info, "kolma_native", true},
      {"info", true, log::Level::Debug, "kolma_native", false},
      {"kolma_atlas=debug", true, log::Level::Debug, "kolma_atlas::staleness", true},
      {"kolma_atlas=debug", true, log::Level::Error, "kolma_native", false},
      {"info,kolma_atlas::staleness=trace", true, log::Level::Trace, "kolma_atlas::staleness", true},
      {"info,kolma_atlas::staleness=trace", true, log::Level::Trace, "kolma_atlas", false},
      {"debug,kolma_atlas=off", true, log::Level::Error, "kolma_atlas::artifact", false},
      {"3", true, log::Level::Info, "x", true},
      {"", true, log::Level::Error, "x", false},
      {",,", true, log::Level::Error, "x", false},
      {"kolma_atlas=verbose", false, log::Level::Info, "x", false},
      {"info,=debug", false, log::Level::Info, "x", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    auto f = log::parse_filter_strict(c.text);
    REQUIRE(f.has_value() == c.valid);
    if (f) CHECK(f->enabled(c.level, c.target) == c.enabled);
  }
}

TEST_CASE("Unicode trimming and lower-casing") {
  const std::pair<std::string, std::string> trims[] = {
      {"\xE3\x80\x80\t doc \xC2\xA0\n", "doc"},  // ideographic and no-break spaces
      {" a \xE2\x80\x83b\xE2\x80\xA8", "a \xE2\x80\x83b"},
      {" \n ", ""},
      {"", ""},
      {"\x80 x \xC2", "\x80 x \xC2"},  // stray bytes are kept
      {" \xE2\x80 ", "\xE2\x80"},      // so is a character cut short
  };
  for (const auto& [text, trimmed] : trims) {
    CAPTURE(text);
    CHECK(core::trim_white_space(text) == trimmed);
  }
  CHECK(core::lower_full("GetInstance") == "getinstance");
  CHECK(core::lower_full("\xC3\x89T\xC3\x89 \xC4\xB0X") == "\xC3\xA9t\xC3\xA9 i\xCC\x87x");
}
