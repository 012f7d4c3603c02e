// Package model: the records the inventory runner, the gatherers and the uploader share (a
// policy entry, a gathered item, an upload item and its request), the eight inventory type
// names, and the instance information the state manager sends with its list request.
// Records are jsonutil records: they encode with jsonutil and decode with strictjson.
// Depends on base and jsonutil only.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/util/jsonutil/jsonutil.h"

namespace morvex::inventory::model {

// The inventory type names; each is also the item name sent to the server.
inline constexpr std::string_view kApplication = "VYQ:Application";
inline constexpr std::string_view kFile = "VYQ:File";
inline constexpr std::string_view kNetwork = "VYQ:Network";
inline constexpr std::string_view kInstanceDetailedInformation = "VYQ:InstanceDetailedInformation";
inline constexpr std::string_view kService = "VYQ:Service";
inline constexpr std::string_view kWindowsRegistry = "VYQ:WindowsRegistry";
inline constexpr std::string_view kWindowsRole = "VYQ:WindowsRole";
inline constexpr std::string_view kWindowsUpdate = "VYQ:WindowsUpdate";
inline constexpr std::array<std::string_view, 8> kInventoryTypes = {
    kApplication,     kFile,        kNetwork,      kInstanceDetailedInformation, kService,
    kWindowsRegistry, kWindowsRole, kWindowsUpdate};

// The schema version of every gatherer's content.
inline constexpr std::string_view kSchemaVersion = "1.0";

// One entry of an inventory policy, which maps a type name to its entry.
struct Config {
  // "Enabled" (exactly) switches the gatherer on.
  std::string Collection;
  // Gatherer-specific JSON text, passed on unchanged.
  std::string Filters;
  // Passed on unchanged; no gatherer reads it.
  std::string Location;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("Collection", &Config::Collection),
                           jsonutil::Field("Filters", &Config::Filters),
                           jsonutil::Field("Location", &Config::Location));
  }
};

// What a gatherer returns for its type.
struct Item {
  std::string Name;
  // A list of the gatherer's own records (members in their declared order); null when the
  // gatherer has none, which the uploader treats as an empty list.
  jsonutil::Value Content;
  // Set by the uploader only.
  std::string ContentHash;
  std::string SchemaVersion;
  // The API time form (2024-05-01T08:30:00Z).
  std::string CaptureTime;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("Name", &Item::Name),
                           jsonutil::Field("Content", &Item::Content),
                           jsonutil::Field("ContentHash", &Item::ContentHash),
                           jsonutil::Field("SchemaVersion", &Item::SchemaVersion),
                           jsonutil::Field("CaptureTime", &Item::CaptureTime));
  }
};

// One element of an upload; an absent field is written as null.
struct InventoryItem {
  std::optional<std::string> CaptureTime;
  // Null in an item that carries the hash alone.
  std::optional<std::vector<std::map<std::string, std::string>>> Content;
  std::optional<std::string> ContentHash;
  std::optional<std::string> SchemaVersion;
  std::optional<std::string> TypeName;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("CaptureTime", &InventoryItem::CaptureTime),
                           jsonutil::Field("Content", &InventoryItem::Content),
                           jsonutil::Field("ContentHash", &InventoryItem::ContentHash),
                           jsonutil::Field("SchemaVersion", &InventoryItem::SchemaVersion),
                           jsonutil::Field("TypeName", &InventoryItem::TypeName));
  }
};

// An upload: only the items are sent.
struct PutInventoryInput {
  std::string InstanceId;
  std::vector<InventoryItem> Items;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("InstanceId", &PutInventoryInput::InstanceId),
                           jsonutil::Field("Items", &PutInventoryInput::Items));
  }
};

// What the instance tells the server when it asks for its state configurations.
struct InstanceInformation {
  std::string AgentName;
  std::string AgentVersion;
  std::string ComputerName;
  std::string PlatformName;
  std::string PlatformType;
  std::string PlatformVersion;
  std::string InstanceId;
  std::string IpAddress;
  std::string ResourceType;
  std::string QuibRole;

  static auto JsonFields() {
    using I = InstanceInformation;
    return std::make_tuple(jsonutil::Field("AgentName", &I::AgentName),
                           jsonutil::Field("AgentVersion", &I::AgentVersion),
                           jsonutil::Field("ComputerName", &I::ComputerName),
                           jsonutil::Field("PlatformName", &I::PlatformName),
                           jsonutil::Field("PlatformType", &I::PlatformType),
                           jsonutil::Field("PlatformVersion", &I::PlatformVersion),
                           jsonutil::Field("InstanceId", &I::InstanceId),
                           jsonutil::Field("IpAddress", &I::IpAddress),
                           jsonutil::Field("ResourceType", &I::ResourceType),
                           jsonutil::Field("QuibRole", &I::QuibRole));
  }
};

// The text trimmed of white space and lower-cased, with "amd64" read as "x86_64" and "386"
// as "i386".
std::string FormatArchitecture(std::string_view arch);

// The item of one gatherer run: the type name, the content, the schema version "1.0" and
// the capture time.
Item NewItem(std::string_view typeName, jsonutil::Value content, std::string captureTime);

}  // namespace morvex::inventory::model
