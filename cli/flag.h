#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/i18n/i18n.h"

namespace morvex::cli {

// How a flag takes values. No other value is valid: asking a flag of another mode whether
// it needs a value stops the process.
enum AssignedMode : int {
  AssignedSwitch = -1,     // never takes a value
  AssignedOptional = 0,    // the next plain word, when one follows before another flag
  AssignedSingle = 1,      // the next argument whatever it looks like
  AssignedRepeatable = 9,  // every following plain word; may be given again
};

// One named part ("key=value") of the values of a repeatable flag. The empty key stands
// for a value written without "key=".
struct Field {
  std::string Key{};
  bool Required = false;
  bool Repeatable = false;
  std::string DefaultValue{};
  i18n::Text Short{};  // carried, not shown

  // Parse state, kept by the framework.
  bool assigned_ = false;
  std::string value_{};
  std::vector<std::string> values_{};

  bool IsAssigned() const { return assigned_; }
  void SetAssigned(bool assigned) { assigned_ = assigned; }
  // The value only; the assigned mark is not touched.
  void SetValue(std::string value) { value_ = std::move(value); }
  const std::string& Value() const { return value_; }
  const std::vector<std::string>& Values() const { return values_; }
  // "value required" / "<key>= required" for a required field that was not given,
  // "value duplicated" / "<key>= duplicated" for a field that is not repeatable but holds
  // two or more values.
  base::Result<void> Check() const;
};

// A command-line flag. Programs declare flags as tables (designated initialisers) and add
// them to a command's flag set; the parser fills the state members.
struct Flag {
  std::string Name{};      // long name without dashes; may be empty
  char32_t Shorthand = 0;  // 0: none
  i18n::Text Short{};      // shown in the help page
  i18n::Text Long{};       // carried, not shown
  std::string DefaultValue{};
  bool Required = false;
  std::vector<std::string> Aliases{};  // further long names
  ::morvex::cli::AssignedMode AssignedMode = AssignedOptional;
  bool Persistent = false;  // stays valid in every subcommand entered below the declaring one
  bool Hidden = false;      // left out of the help page and of completion
  std::string Category{};   // carried, not read
  std::function<base::Result<void>(const std::string&)> Validate{};  // carried, not called
  std::vector<Field> Fields{};                                       // only for repeatable flags
  std::vector<std::string> ExcludeWith{};  // long names that must not be given with this one

  // Parse state, kept by the framework.
  bool assigned_ = false;
  std::string value_{};                // the last value given
  std::vector<std::string> values_{};  // every value of a repeatable flag, in order
  std::string formation_{};            // the form of the last look-up: "--name" or "-c"

  bool IsAssigned() const { return assigned_; }
  void SetAssigned(bool assigned) { assigned_ = assigned; }
  // The value only; the assigned mark is not touched.
  void SetValue(std::string value) { value_ = std::move(value); }
  const std::vector<std::string>& GetValues() const { return values_; }
  void SetValues(std::vector<std::string> values) { values_ = std::move(values); }
  const std::string& GetFormation() const { return formation_; }

  // (value, true) when assigned; (DefaultValue, false) when not assigned and required;
  // ("", false) otherwise.
  std::pair<std::string, bool> GetValue() const;
  // The value when assigned, else `def`.
  std::string GetStringOrDefault(std::string def) const;
  // The value read as a decimal integer when assigned and it reads as one, else `def`.
  int64_t GetIntegerOrDefault(int64_t def) const;
  // "--" + Name (when not empty), "--" + each alias, "-" + Shorthand (when set).
  std::vector<std::string> GetFormations() const;
  // For the first field with `key`: (value, true) when assigned, else (DefaultValue, false)
  // when that is not empty, else ("", false); ("", false) when no field has the key.
  std::pair<std::string, bool> GetFieldValue(std::string_view key) const;
  // That field's values, or an empty list.
  std::vector<std::string> GetFieldValues(std::string_view key) const;

  // Whether the parser should hand the next argument to this flag. Stops the process
  // with "unexpected Flag.AssignedMode <n>" for an invalid mode.
  bool NeedsValue() const;
  // Gives the flag one value from the command line: "flag --<name> can't be assiged" for a
  // switch; for a repeatable flag the value is also collected and, when the flag has
  // fields, handed to one of them.
  base::Result<void> Assign(std::string value);
};

// The UTF-8 text of one code point.
std::string EncodeCodePoint(char32_t c);

// Flags in the order they were added, indexed by every formation ("--name", "--alias",
// "-c"). Flags are shared objects: the same flag may sit in several sets.
class FlagSet {
 public:
  // Stops the process with "flag <name> with fields must use AssignedRepeatable" or
  // "flag duplicated <formation>" (programming errors in a program's own tables).
  void Add(std::shared_ptr<Flag> flag);
  std::shared_ptr<Flag> Add(Flag flag);
  // A new flag with only `name` (mode AssignedOptional); "flag duplicated --<name>" when
  // that name is indexed already.
  base::Result<std::shared_ptr<Flag>> AddByName(const std::string& name);
  // Appends `flag` unless this very flag is in the list already, indexing it under all
  // its formations and replacing whatever the index held for them.
  void Merge(const std::shared_ptr<Flag>& flag);

  // The flag indexed under "--" + name (its formation becomes that), or nullptr.
  Flag* Get(std::string_view name) const;
  // The flag indexed under "-" + c (its formation becomes that), or nullptr.
  Flag* GetByShorthand(char32_t c) const;
  // GetValue of the flag named `name`; ("", false) when there is none.
  std::pair<std::string, bool> GetValue(std::string_view name) const;
  const std::vector<std::shared_ptr<Flag>>& Flags() const { return flags_; }

  // The index keys (formations, dashes included) nearest to `typed` within `threshold`.
  std::vector<std::string> GetSuggestions(std::string_view typed, int threshold) const;

 private:
  Flag* Lookup(const std::string& formation) const;

  std::vector<std::shared_ptr<Flag>> flags_{};
  std::unordered_map<std::string, std::shared_ptr<Flag>> index_{};
};

}  // namespace morvex::cli
