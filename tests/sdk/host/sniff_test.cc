/*
 * Runs the content type detector on sample bodies and compares its answers with those Go's
 * sniffing gives, including where the match depends on a delimiter, leading white space or a
 * single control byte.
 */
#include "sdk/host/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(DetectContentType, NamesTheTypeGoWouldForCommonBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string_view want;
  };
  // JSON has no type of its own and counts as plain text. An HTML tag matches only when a space or
  // ">" follows, so "<htmlx>" and "<html" are text. Control bytes are not all alike: 0x1b is
  // allowed in text, 0x1f makes the body binary. The PNG, gzip and control-byte bodies pass a
  // length because they contain NUL bytes.
  const Case cases[] = {
      {"empty body", "", "text/plain; charset=utf-8"},
      {"json object", R"({"a":1})", "text/plain; charset=utf-8"},
      {"json list", R"([{"a":1}])", "text/plain; charset=utf-8"},
      {"json with html inside", R"({"html":"<html>"})", "text/plain; charset=utf-8"},
      {"white space then json", " \n\t{}", "text/plain; charset=utf-8"},
      {"utf-8 byte-order mark then json", "\xEF\xBB\xBF{}", "text/plain; charset=utf-8"},
      {"bytes above 0x7f, even invalid utf-8", "caf\xC3\xA9 \xFF\xFE\xFD", "text/plain; charset=utf-8"},
      {"html after white space", " <html>", "text/html; charset=utf-8"},
      {"html tag in lower case with attributes", "<div class=x>", "text/html; charset=utf-8"},
      {"comment opening", "<!-- c -->", "text/html; charset=utf-8"},
      {"tag not followed by space or >", "<htmlx>", "text/plain; charset=utf-8"},
      {"a tag with nothing after it", "<html", "text/plain; charset=utf-8"},
      {"xml declaration", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"gzip", std::string("\x1f\x8b\x08\0", 4), "application/x-gzip"},
      {"utf-16 little endian mark", "\xFF\xFE<\0", "text/plain; charset=utf-16le"},
      {"control bytes", std::string("\0\1\2\3", 4), "application/octet-stream"},
      {"escape byte after text", "abc\x1b", "text/plain; charset=utf-8"},
      {"unit separator after text", "abc\x1f", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sdk::detectContentType(c.body), c.want);
  }
}

TEST(DetectContentType, LooksOnlyAtTheFirst512Bytes) {
  std::string body(512, 'a');
  // This NUL sits at index 512, just past the inspected range, so the body is still text.
  body += '\0';
  EXPECT_EQ(sdk::detectContentType(body), "text/plain; charset=utf-8");
  // Index 511 is the last byte inspected; a NUL there makes the body binary, which pins the
  // boundary from both sides.
  body[511] = '\0';
  EXPECT_EQ(sdk::detectContentType(body), "application/octet-stream");
}

}  // namespace
