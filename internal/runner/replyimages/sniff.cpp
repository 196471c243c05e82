/*
 * Derives a content type from the first 512 bytes of the data. DetectContentType tries HTML tags,
 * then the signature table in order, and the first match wins. Data that matches nothing is binary
 * if it holds a control byte that text does not use, and plain text otherwise.
 */
#include <array>
#include <cctype>

#include "internal/runner/replyimages/replyimages.h"

namespace vorn::replyimages {
namespace {

// The WHATWG byte patterns this runner tells apart, in the order they are
// tried; a mask byte of 0xDF folds ASCII case.
struct Signature {
  std::string_view pattern;
  // When set, it must be as long as pattern, since Matches indexes both with one position.
  std::string_view mask;  // empty: exact bytes
  bool skip_blanks;       // leading white space is ignored (markup)
  std::string_view type;
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";

bool IsBlank(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// An HTML tag start: the name (any case) followed by a space or ">".
bool HTMLTag(std::string_view data, std::string_view name) {
  if (data.size() < name.size() + 1) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Only the data is folded to upper case, so a name with a lower-case letter could not match.
    if (std::toupper(static_cast<unsigned char>(data[i])) != name[i]) return false;
  }
  // Checking the end keeps "<BR>" from matching "<B": the byte after the name is "R". A name that
  // ends the data has no such byte and was refused above.
  char end = data[name.size()];
  return end == ' ' || end == '>';
}

bool Matches(std::string_view data, const Signature& s) {
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    // Only the data is masked, so pattern needs a zero wherever the mask has one. In the WebP
    // entry this lets the four bytes after "RIFF" hold any value.
    if (!s.mask.empty()) b &= static_cast<unsigned char>(s.mask[i]);
    if (b != static_cast<unsigned char>(s.pattern[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;
// The sv suffix keeps the full length of patterns with zero bytes; as plain C strings the icon
// patterns would end at their first byte and match everything.
constexpr std::array kSignatures = {
    Signature{"<?xml"sv, ""sv, true, "text/xml; charset=utf-8"sv},
    Signature{"%PDF-"sv, ""sv, false, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, ""sv, false, "application/postscript"sv},
    Signature{"\xFE\xFF"sv, ""sv, false, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE"sv, ""sv, false, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF"sv, ""sv, false, "text/plain; charset=utf-8"sv},
    Signature{"\x00\x00\x01\x00"sv, ""sv, false, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, ""sv, false, "image/x-icon"sv},
    Signature{"BM"sv, ""sv, false, "image/bmp"sv},
    Signature{"GIF87a"sv, ""sv, false, "image/gif"sv},
    Signature{"GIF89a"sv, ""sv, false, "image/gif"sv},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
              "image/webp"sv},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, false, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, ""sv, false, "image/jpeg"sv},
    Signature{"PK\x03\x04"sv, ""sv, false, "application/zip"sv},
    Signature{"\x1F\x8B\x08"sv, ""sv, false, "application/x-gzip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, ""sv, false, "application/x-rar-compressed"sv},
    Signature{"\x00\x61\x73\x6D"sv, ""sv, false, "application/wasm"sv},
};

constexpr std::array kHTMLTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv, "<B"sv,      "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv,
};

// A byte that never appears in text.
bool Binary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so does every
  // byte from 0x20 up, which lets UTF-8 through.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view bytes) {
  std::string_view data = bytes.substr(0, 512);
  size_t first = 0;
  while (first < data.size() && IsBlank(static_cast<unsigned char>(data[first]))) ++first;
  // Empty when the data is all blanks; no tag or markup signature matches then.
  std::string_view markup = data.substr(first);
  for (std::string_view tag : kHTMLTags) {
    if (HTMLTag(markup, tag)) return std::string(kHTML);
  }
  for (const Signature& s : kSignatures) {
    if (Matches(s.skip_blanks ? markup : data, s)) return std::string(s.type);
  }
  for (char c : data) {
    if (Binary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  // Empty input ends here too.
  return "text/plain; charset=utf-8";
}

}  // namespace vorn::replyimages
