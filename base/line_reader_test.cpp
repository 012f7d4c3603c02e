#include "base/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace morvex::base {
namespace {

// The lines of text read through a pipe, and the error text ("" at the plain end).
std::pair<std::vector<std::string>, std::string> ReadLines(const std::string& text,
                                                           std::size_t maxLine) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  std::thread writer([&] {
    (void)WriteAll(w.Get(), text);
    w.Reset();
  });
  LineReader reader(r.Get(), maxLine);
  std::vector<std::string> lines;
  while (auto line = reader.Next()) lines.emplace_back(*line);
  writer.join();
  EXPECT_FALSE(reader.Next());
  return {lines, reader.Err() ? reader.Err()->Message() : ""};
}

TEST(LineReaderTest, SplitsDropsEndsAndStopsAtALongLine) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string text;
    std::size_t max;
    Lines want;
    std::string err;
  } cases[] = {
      {"", 8, {}, ""},
      {"a\nb\r\n\nlast", 8, {"a", "b", "", "last"}, ""},
      {"a\r\r\n", 8, {"a\r"}, ""},
      {"12345678\n123456789\nafter\n", 8, {"12345678"}, "line longer than 8 bytes"},
      {"12345678\r\n", 8, {"12345678"}, ""},
      {"ok\n123456789", 8, {"ok"}, "line longer than 8 bytes"},
  };
  for (const Case& c : cases) {
    auto [lines, err] = ReadLines(c.text, c.max);
    EXPECT_EQ(lines, c.want) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
  }
  // Lines across many reads, and one just at the 64 KiB default.
  std::string big(LineReader::kDefaultMaxLine, 'x');
  std::string text;
  for (int i = 0; i < 3; ++i) text += big + "\n";
  auto [lines, err] = ReadLines(text + big + "y\n", LineReader::kDefaultMaxLine);
  EXPECT_EQ(lines, Lines(3, big));
  EXPECT_EQ(err, "line longer than 65536 bytes");
}

}  // namespace
}  // namespace morvex::base
