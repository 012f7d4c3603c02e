#include "package_installer/option_parser.h"

#include <algorithm>

namespace morvex::installer {
namespace {

constexpr std::size_t kHelpPosition = 24;  // the column where help texts start
constexpr std::size_t kIndent = 2;
constexpr std::size_t kWidth = 78;  // 80 columns less 2

// text broken into lines of at most width characters at blanks (a longer word stands alone).
std::vector<std::string> Wrap(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(i, end - i);
    i = end;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += line.empty() ? word : " " + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string ToUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string ReplaceProg(const std::string& text, const std::string& prog) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t at = text.find("%prog", i);
    if (at == std::string::npos) break;
    out += text.substr(i, at - i) + prog;
    i = at + 5;
  }
  return out + text.substr(i);
}

}  // namespace

OptionParser::OptionParser(std::string usage, std::string description)
    : usage_(std::move(usage)), description_(std::move(description)) {
  options_.push_back({"-h", "--help", "", false, "show this help message and exit"});
}

void OptionParser::AddFlag(std::string shortName, std::string longName, std::string dest,
                           std::string help) {
  options_.push_back(
      {std::move(shortName), std::move(longName), std::move(dest), false, std::move(help)});
}

void OptionParser::AddValue(std::string shortName, std::string longName, std::string dest,
                            std::string help) {
  options_.push_back(
      {std::move(shortName), std::move(longName), std::move(dest), true, std::move(help)});
}

std::string OptionParser::Get(const std::string& dest) const {
  auto it = values_.find(dest);
  return it == values_.end() ? "" : it->second;
}

const OptionParser::Option* OptionParser::FindShort(char c) const {
  for (const Option& o : options_) {
    if (o.shortName.size() == 2 && o.shortName[1] == c) return &o;
  }
  return nullptr;
}

const OptionParser::Option* OptionParser::FindLong(const std::string& name,
                                                   std::string& error) const {
  std::vector<const Option*> candidates;
  for (const Option& o : options_) {
    if (o.longName == name) return &o;
    if (o.longName.starts_with(name)) candidates.push_back(&o);
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty()) {
    error = "no such option: " + name;
    return nullptr;
  }
  std::vector<std::string> names;
  for (const Option* o : candidates) names.push_back(o->longName);
  std::sort(names.begin(), names.end());
  error = "ambiguous option: " + name + " (";
  for (std::size_t i = 0; i < names.size(); ++i) error += (i > 0 ? ", " : "") + names[i];
  error += ")";
  return nullptr;
}

std::optional<int> OptionParser::Parse(const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err) {
  values_.clear();
  help_ = false;
  if (!args.empty()) {
    std::size_t slash = args[0].rfind('/');
    prog_ = slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
  }
  auto fail = [&](const std::string& message) {
    err << Usage() << "\n" << prog_ << ": error: " << message << "\n";
    err.flush();
    return 2;
  };
  auto take = [&](const Option& option, std::string value) {
    if (option.dest.empty()) {
      help_ = true;
    } else {
      values_[option.dest] = option.takesValue ? std::move(value) : "1";
    }
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word.starts_with("--")) {
      std::size_t eq = word.find('=');
      std::string name = word.substr(0, eq);
      std::string error;
      const Option* option = FindLong(name, error);
      if (option == nullptr) return fail(error);
      if (!option->takesValue) {
        if (eq != std::string::npos)
          return fail(option->longName + " option does not take a value");
        take(*option, "");
      } else if (eq != std::string::npos) {
        take(*option, word.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        take(*option, args[++i]);
      } else {
        return fail(option->longName + " option requires an argument");
      }
    } else if (word.size() > 1 && word[0] == '-') {
      for (std::size_t j = 1; j < word.size(); ++j) {
        const Option* option = FindShort(word[j]);
        if (option == nullptr) return fail(std::string("no such option: -") + word[j]);
        if (!option->takesValue) {
          take(*option, "");
          if (help_) break;
          continue;
        }
        if (j + 1 < word.size()) {
          take(*option, word.substr(j + 1));
        } else if (i + 1 < args.size()) {
          take(*option, args[++i]);
        } else {
          return fail(option->shortName + " option requires an argument");
        }
        break;
      }
    }
    // Other words are not options and are ignored.
    if (help_) {
      out << Help();
      out.flush();
      return 0;
    }
  }
  return std::nullopt;
}

std::string OptionParser::Usage() const { return "Usage: " + ReplaceProg(usage_, prog_) + "\n"; }

std::string OptionParser::OptionStrings(const Option& option) const {
  if (!option.takesValue) return option.shortName + ", " + option.longName;
  std::string meta = ToUpper(option.dest);
  return option.shortName + " " + meta + ", " + option.longName + "=" + meta;
}

std::string OptionParser::Help() const {
  std::string text = Usage() + "\n";
  for (const std::string& line : Wrap(description_, kWidth)) text += line + "\n";
  text += "\nOptions:\n";
  const std::size_t optWidth = kHelpPosition - kIndent - 2;
  for (const Option& option : options_) {
    std::string opts = OptionStrings(option);
    std::size_t indentFirst = 0;
    if (opts.size() > optWidth) {
      text += std::string(kIndent, ' ') + opts + "\n";
      indentFirst = kHelpPosition;
    } else {
      opts.resize(optWidth, ' ');
      text += std::string(kIndent, ' ') + opts + "  ";
    }
    std::vector<std::string> lines = Wrap(option.help, kWidth - kHelpPosition);
    if (lines.empty()) {
      if (indentFirst == 0) text += "\n";
      continue;
    }
    text += std::string(indentFirst, ' ') + lines[0] + "\n";
    for (std::size_t k = 1; k < lines.size(); ++k) {
      text += std::string(kHelpPosition, ' ') + lines[k] + "\n";
    }
  }
  return text;
}

}  // namespace morvex::installer
