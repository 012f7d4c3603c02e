#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/flag.h"

namespace morvex::cli {

// How the parser finds the flag a word names; the context implements it.
class FlagDetector {
 public:
  virtual ~FlagDetector() = default;
  // The flag for "--name": a known one, a collected unknown one, or an error.
  virtual base::Result<Flag*> DetectLong(std::string_view name) = 0;
  // The flag for "-c", or the error "unknown flag -c".
  virtual base::Result<Flag*> DetectShorthand(char32_t c) = 0;
};

// Reads a command line argument by argument: flags (with their values) are given to their
// flag objects, plain words are handed back.
class Parser {
 public:
  struct Next {
    std::optional<std::string> word{};  // a plain word, when the argument was one
    Flag* flag = nullptr;               // the flag the argument named, if any
    bool more = false;                  // false once every argument is consumed
  };
  struct All {
    std::vector<std::string> words{};    // the non-empty plain words read
    std::optional<base::Error> error{};  // the first error; reading stopped there
  };

  Parser(std::vector<std::string> args, FlagDetector& detector)
      : args_(std::move(args)), detector_(detector) {}

  // Reads one argument.
  base::Result<Next> readNext();
  // Reads until no argument remains or an error occurs.
  All ReadAll();
  // The arguments not read yet.
  std::vector<std::string> Rest() const;

 private:
  base::Result<void> assignPending(std::string word);

  std::vector<std::string> args_{};
  size_t current_ = 0;
  FlagDetector& detector_;
  Flag* currentFlag_ = nullptr;  // the flag waiting for a value
};

}  // namespace morvex::cli
