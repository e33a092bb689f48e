/*
 * Guesses a MIME type from the start of a body by trying HTML tags, then XML, then fixed
 * signatures, and finally looking for binary bytes. Tags and XML may follow white space;
 * signatures must start at the first byte. The returned views point at string literals, so they
 * outlive the input.
 */
#include "sdk/host/sniff.h"

#include <array>
#include <cstddef>

namespace sdk {
namespace {

constexpr size_t kSniffLen = 512;

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that never occur in text; one of them makes the body binary.
bool isBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) are left out, as is everything
  // from 0x80 up, so UTF-8 text passes.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// An HTML tag opening (case-insensitive) followed by a space or '>'.
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  // The byte after the tag must exist too: "<B" alone doesn't match, and "<BODY>" isn't taken for
  // "<B".
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (upper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(tag[i])) return false;
  }
  const char after = data[tag.size()];
  return after == ' ' || after == '>';
}

// A prefix can't contain a zero byte, because a view built from a literal stops there.
struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// Tags must be upper case, as only the data is folded. The size must equal the number of entries:
// a spare empty tag would match text starting with ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

// Checked against the very first bytes, no white space skipped.
constexpr std::array<Exact, 11> kExact = {{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
}};

}  // namespace

std::string_view detectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first = 0;
  while (first < data.size() && isWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  const std::string_view text = data.substr(first);

  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Must run before the binary scan, since UTF-16 text and PNG data hold bytes that would make
  // them "application/octet-stream".
  for (const Exact& e : kExact) {
    if (data.starts_with(e.prefix)) return e.type;
  }
  // Empty or all-blank input has nothing to scan and counts as plain text.
  for (char c : text) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace sdk
