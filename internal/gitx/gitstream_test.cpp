/*
 * Runs two stream readers over fixed byte strings, cut into pieces from one byte up to the whole
 * string, and wants the same result at every size.
 */
#include "internal/gitx/gitstream.h"

#include <gtest/gtest.h>

namespace vorn::gitx {
namespace {

// Feeds bytes in pieces of every size from one up, so that no boundary of
// a header, body or line goes untried.
template <typename Reader>
void FeedInPieces(Reader& reader, std::string_view bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) reader.Feed(bytes.substr(at, piece));
}

TEST(BatchReaderTest, HandsOverEachBlobsLinesWithTheNumberOfItsName) {
  const std::string blob = "one\r\ntwo\nthree";  // no last line end
  // Objects are numbered by their place in the output, those without lines included: 0 is the
  // 14-byte blob, 1 the missing name, 2 the tree, 3 the empty blob, so "x" comes under 4.
  const std::string out = "1111111111111111111111111111111111111111 blob " + std::to_string(blob.size()) + "\n" + blob +
                          "\n" + "HEAD:gone.txt missing\n" + "2222222222222222222222222222222222222222 tree 5\n" +
                          "a\nb\nc" + "\n" + "3333333333333333333333333333333333333333 blob 0\n\n" +
                          "4444444444444444444444444444444444444444 blob 2\n" + "x\n" + "\n";
  for (size_t piece = 1; piece <= out.size(); ++piece) {
    std::vector<std::pair<size_t, std::string>> lines;
    BatchReader reader([&](size_t object, std::string_view line) { lines.emplace_back(object, line); });
    FeedInPieces(reader, out, piece);
    const std::vector<std::pair<size_t, std::string>> want = {{0, "one"}, {0, "two"}, {0, "three"}, {4, "x"}};
    ASSERT_EQ(lines, want) << "in pieces of " << piece;
  }
}

TEST(FieldCutterTest, CutsAtEachNulAndKeepsEmptyFields) {
  // The length is given because the literal holds NULs; without it the string would end after "1".
  const std::string out = std::string("1\0tree\0\0a b\0", 12) + "last";
  for (size_t piece = 1; piece <= out.size(); ++piece) {
    std::vector<std::string> fields;
    FieldCutter cutter([&](std::string_view field) { fields.emplace_back(field); });
    FeedInPieces(cutter, out, piece);
    // No NUL follows "last", so the end of the stream has to be announced for that field to count
    // as complete.
    cutter.Finish();
    ASSERT_EQ(fields, (std::vector<std::string>{"1", "tree", "", "a b", "last"})) << "in pieces of " << piece;
  }
}

}  // namespace
}  // namespace vorn::gitx
