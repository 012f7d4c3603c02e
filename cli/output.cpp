#include "cli/output.h"

#include <algorithm>
#include <vector>

#include "cli/suggest.h"

namespace morvex::cli {
namespace {

// Colour in notices and error reports; always on.
constexpr bool withColor = true;

}  // namespace

void WriteColored(std::ostream& writer, std::string_view color, std::string_view text) {
  if (!withColor || color.empty()) {
    writer << text;
    return;
  }
  writer << color << text << kResetColor;
}

std::string AlignColumns(std::string_view text) {
  struct Line {
    std::string_view first;
    std::string_view rest;
    bool hasTab = false;
    bool hasEnd = false;
  };
  std::vector<Line> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    Line line;
    std::string_view body = text.substr(0, end);
    line.hasEnd = end != std::string_view::npos;
    text.remove_prefix(line.hasEnd ? end + 1 : text.size());
    size_t tab = body.find('\t');
    if (tab == std::string_view::npos) {
      line.first = body;
    } else {
      line.hasTab = true;
      line.first = body.substr(0, tab);
      line.rest = body.substr(tab + 1);
    }
    lines.push_back(line);
  }

  std::string out;
  size_t i = 0;
  while (i < lines.size()) {
    if (!lines[i].hasTab) {
      out += lines[i].first;
      if (lines[i].hasEnd) out += '\n';
      ++i;
      continue;
    }
    size_t runEnd = i;
    size_t width = 8;
    while (runEnd < lines.size() && lines[runEnd].hasTab) {
      width = std::max(width, CodePoints(lines[runEnd].first).size() + 1);
      ++runEnd;
    }
    for (; i < runEnd; ++i) {
      out += lines[i].first;
      out.append(width - CodePoints(lines[i].first).size(), ' ');
      out += lines[i].rest;
      if (lines[i].hasEnd) out += '\n';
    }
  }
  return out;
}

}  // namespace morvex::cli
