#include "update/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace morvex::update {
namespace {

struct OptionSpec {
  std::string_view name;
  char letter;  // 0: none
  std::string_view help;
  bool Options::*flag = nullptr;          // a switch
  std::string Options::*value = nullptr;  // or an option with a value
};

// Sorted by long name, the order of the usage text.
constexpr std::array<OptionSpec, 8> kOptions = {{
    {"check_update", 'c', "Check and update if necessary", &Options::CheckUpdate, nullptr},
    {"force_update", 'f', "Force update with specified package", &Options::ForceUpdate, nullptr},
    {"githash", 0, "print git hash", &Options::GetGitHash, nullptr},
    {"help", 'h', "print help", &Options::GetHelp, nullptr},
    {"local_install", 0, "Invoke local install script of extracted update package", nullptr,
     &Options::LocalInstall},
    {"md5", 'm', "MD5 checksum of specified update package", nullptr, &Options::ForceUpdateMD5},
    {"url", 'u', "Download URL of specified update package", nullptr, &Options::ForceUpdateURL},
    {"version", 'v', "print version", &Options::GetVersion, nullptr},
}};

const OptionSpec* FindLong(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const OptionSpec* FindShort(char letter) {
  for (const auto& o : kOptions) {
    if (o.letter != 0 && o.letter == letter) return &o;
  }
  return nullptr;
}

std::string LeftPart(const OptionSpec& o) {
  std::string left = o.letter != 0 ? fmt::format("  -{}, ", o.letter) : std::string(6, ' ');
  left += "--";
  left += o.name;
  if (o.value != nullptr) left += " string";
  return left;
}

}  // namespace

base::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options opts;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg.substr(0, 2) == "--") {
      std::string_view name = arg.substr(2);
      std::optional<std::string_view> inlineValue;
      if (size_t eq = name.find('='); eq != std::string_view::npos) {
        inlineValue = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const OptionSpec* o = FindLong(name);
      if (o == nullptr) return base::Fail(base::Errorf("unknown option: --{}", name));
      if (o->flag != nullptr) {
        if (inlineValue) {
          return base::Fail(base::Errorf("option --{} does not take a value", name));
        }
        opts.*(o->flag) = true;
      } else if (inlineValue) {
        opts.*(o->value) = std::string(*inlineValue);
      } else if (i + 1 < args.size()) {
        opts.*(o->value) = args[++i];
      } else {
        return base::Fail(base::Errorf("missing value for option --{}", name));
      }
      continue;
    }
    // One or more letters after "-"; a value option takes the rest of the word or the next.
    for (size_t j = 1; j < arg.size(); ++j) {
      const OptionSpec* o = FindShort(arg[j]);
      if (o == nullptr) return base::Fail(base::Errorf("unknown option: -{}", arg[j]));
      if (o->flag != nullptr) {
        opts.*(o->flag) = true;
        continue;
      }
      if (j + 1 < arg.size()) {
        opts.*(o->value) = std::string(arg.substr(j + 1));
      } else if (i + 1 < args.size()) {
        opts.*(o->value) = args[++i];
      } else {
        return base::Fail(base::Errorf("missing value for option -{}", arg[j]));
      }
      break;
    }
  }
  return opts;
}

std::string UsageText(const std::string& program) {
  size_t width = 0;
  for (const auto& o : kOptions) width = std::max(width, LeftPart(o).size());
  std::string text = fmt::format("Usage: {} [options]\n", program);
  text += "\nInstalls a new version of the agent, or checks the server for one.\n\nOptions:\n";
  for (const auto& o : kOptions) {
    text += fmt::format("{:<{}}{}\n", LeftPart(o), width + 3, o.help);
  }
  return text;
}

}  // namespace morvex::update
