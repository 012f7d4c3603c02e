// Package resources: the resource types a state template may name. "VYQ:File" is accepted and
// always compliant (it neither reads nor changes anything); "VYQ:Inventory" runs the inventory
// gatherers with its policy and uploads what they gather. Depends on base, jsonutil and the
// inventory run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/inventory/inventory.h"
#include "base/error.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::statemanager::resources {

inline constexpr std::string_view kCompliant = "Compliant";
inline constexpr std::string_view kNotCompliant = "NotCompliant";
inline constexpr std::string_view kFailed = "Failed";

// What applying or monitoring a state gives: "Failed" always with an error, "NotCompliant"
// with its reason as the message.
struct Outcome {
  std::string status;
  std::string message;
  std::optional<base::Error> err;
};

// A resource's settings: property name to JSON value.
using Properties = std::map<std::string, jsonutil::Value>;

class ResourceState {
 public:
  virtual ~ResourceState() = default;
  virtual Outcome Apply() = 0;
  // Takes the properties into the state's fields (keys matched without regard to letter
  // case). A property of the wrong JSON type leaves its field empty and the others are still
  // set; the first such mismatch is returned.
  virtual base::Result<void> Load(const Properties& properties) = 0;
  virtual Outcome Monitor() = 0;
  // The state's field values, for the log: "&{value value ...}".
  virtual std::string String() const = 0;
};

class FileState final : public ResourceState {
 public:
  std::string Ensure;
  std::string State;
  std::string DestinationPath;
  std::string Mode;
  std::string Owner;
  std::string Group;
  std::string SourcePath;
  std::string Contents;
  std::string Checksum;
  std::string Attributes;

  static auto JsonFields() {
    using F = FileState;
    return std::make_tuple(
        jsonutil::Field("Ensure", &F::Ensure), jsonutil::Field("State", &F::State),
        jsonutil::Field("DestinationPath", &F::DestinationPath), jsonutil::Field("Mode", &F::Mode),
        jsonutil::Field("Owner", &F::Owner), jsonutil::Field("Group", &F::Group),
        jsonutil::Field("SourcePath", &F::SourcePath), jsonutil::Field("Contents", &F::Contents),
        jsonutil::Field("Checksum", &F::Checksum), jsonutil::Field("Attributes", &F::Attributes));
  }

  // Both "Compliant", touching nothing.
  Outcome Apply() override;
  Outcome Monitor() override;
  base::Result<void> Load(const Properties& properties) override;
  std::string String() const override;
};

class InventoryState final : public ResourceState {
 public:
  // JSON key "Policy".
  inventory::Policy InventoryPolicy;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("Policy", &InventoryState::InventoryPolicy));
  }

  // Both run the inventory (inventory::RunGatherers): "Failed" with its error, else
  // "Compliant".
  Outcome Apply() override;
  Outcome Monitor() override;
  base::Result<void> Load(const Properties& properties) override;
  std::string String() const override;
};

}  // namespace morvex::statemanager::resources
