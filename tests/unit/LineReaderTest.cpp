/*
 * Checks how LineReader splits a byte stream into lines, however the bytes are cut into reads.
 * Pieces plays the stream with scripted chunks, readAll drains a reader built on it until next
 * returns nothing, and texts strips the result to the strings for comparison. A second test covers
 * the limit on the stored text, which must not change the reported length or disturb the lines
 * that follow.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "Protocol/LineReader.h"

namespace clipvane {
namespace {

// Hands over the input in the given pieces, one per read, as a pipe may.
class Pieces : public platform::InputStream {
 public:
  explicit Pieces(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Gives at most one piece per call, and what does not fit the buffer stays at the front for the
  // next one. A return of 0 means the end of input, so scripted pieces must not be empty.
  std::size_t read(char* buffer, std::size_t capacity) override {
    if (pieces_.empty()) return 0;
    std::string& piece = pieces_.front();
    std::size_t n = std::min(capacity, piece.size());
    std::memcpy(buffer, piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    return n;
  }

 private:
  std::deque<std::string> pieces_;
};

std::vector<LineReader::Line> readAll(std::deque<std::string> pieces, std::size_t keep) {
  LineReader reader(std::make_unique<Pieces>(std::move(pieces)), keep);
  std::vector<LineReader::Line> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  return lines;
}

std::vector<std::string> texts(const std::vector<LineReader::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

// One carriage return directly before the line feed belongs to the terminator: "\rc\r\r\n" keeps
// the other two. When a read ends in a carriage return, the reader cannot decide until it sees the
// next byte.
TEST(LineReader, EndsLinesAtLineFeedsAndDropsOnlyTheCarriageReturnBeforeThem) {
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"LF and CRLF", {"a\r\nb\n\nc\r\n"}, {"a", "b", "", "c"}},
      {"carriage returns elsewhere stay", {"\rc\r\r\nx\ry\n"}, {"\rc\r", "x\ry"}},
      {"unterminated last line", {"stop"}, {"stop"}},
      {"unterminated last line ending in CR keeps it", {"a\nlast\r"}, {"a", "last\r"}},
      {"CRLF split across reads", {"sample\r", "\nstop\r", "\n"}, {"sample", "stop"}},
      {"a CR at a read's end that no LF follows", {"ab\r", "cd\n"}, {"ab\rcd"}},
      {"line split across many reads", {"{\"com", "mand\":", "\"stop\"}", "\r\n"}, {"{\"command\":\"stop\"}"}},
      {"no input", {}, {}},
      {"empty lines only", {"\n\r\n"}, {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(readAll(c.pieces, 100)), c.lines) << c.name;
  }
}

TEST(LineReader, KeepsAtMostTheLimitOfALineButTellsItsLength) {
  std::string huge(200000, 'x');
  // With a limit of 9 there is a line below it, one far above and split across reads, and one
  // exactly at it. The last of these has its carriage return as a tenth byte, which must count
  // neither as text nor as length.
  auto lines = readAll({"12345678\n", huge.substr(0, 70000), huge.substr(70000) + "\r\n", "123456789\r\nend"}, 9);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "12345678");
  EXPECT_EQ(lines[0].length, 8u);
  EXPECT_EQ(lines[1].text, std::string(9, 'x'));
  EXPECT_EQ(lines[1].length, 200000u) << "a line over the limit is read past whole";
  EXPECT_EQ(lines[2].text, "123456789");
  EXPECT_EQ(lines[2].length, 9u) << "the terminator does not count";
  EXPECT_EQ(lines[3].text, "end") << "reading goes on after a long line";
}

}  // namespace
}  // namespace clipvane
