#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace morvex::installer {

// The installer's command-line parser, with the usual POSIX-style rules: a short option's
// value is the rest of its word or the next word, a long option's value follows "=" or is the
// next word, short flags group in one word, a long option may be shortened to a unique prefix
// (an exact name always wins), "--" ends the options and other words are ignored. "-h" /
// "--help" is added first. Errors print the usage line and "<prog>: error: <message>" on the
// error stream and give status 2; help prints the help text on the output stream and gives 0.
class OptionParser {
 public:
  // usage: the usage text, "%prog" standing for the program name.
  OptionParser(std::string usage, std::string description);

  // A flag ("1" when given) and an option that keeps the last value given; the value is kept
  // under dest.
  void AddFlag(std::string shortName, std::string longName, std::string dest, std::string help);
  void AddValue(std::string shortName, std::string longName, std::string dest, std::string help);

  // Parses args (args[0] the program's path). Returns the status to end with when the
  // parser ended the run (an error or the help), else nothing.
  std::optional<int> Parse(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err);

  // Whether dest was given, and its value ("" when not given).
  bool IsSet(const std::string& dest) const { return values_.count(dest) != 0; }
  std::string Get(const std::string& dest) const;

  // "Usage: <usage>\n" and the whole help text, with the program name of the last Parse.
  std::string Usage() const;
  std::string Help() const;

 private:
  struct Option {
    std::string shortName;  // "-v"
    std::string longName;   // "--version"
    std::string dest;
    bool takesValue = false;
    std::string help;
  };
  // The option a long word names (exact or by unique prefix), or the error message.
  const Option* FindLong(const std::string& name, std::string& error) const;
  const Option* FindShort(char c) const;
  std::string OptionStrings(const Option& option) const;

  std::string usage_;
  std::string description_;
  std::string prog_;
  std::vector<Option> options_;
  std::map<std::string, std::string> values_;
  bool help_ = false;
};

}  // namespace morvex::installer
