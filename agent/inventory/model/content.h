// The content records of the gatherers: one list of one record type per inventory item.
// All fields are texts; the JSON keys are the field names.
#pragma once

#include <string>
#include <tuple>

#include "common/util/jsonutil/jsonutil.h"

namespace morvex::inventory::model {

// One installed package.
struct ApplicationData {
  std::string ApplicationType;
  std::string Architecture;
  std::string Epoch;
  std::string InstalledTime;
  std::string Name;
  std::string PackageId;
  std::string Publisher;
  std::string Release;
  std::string Summary;
  std::string URL;
  std::string Version;

  static auto JsonFields() {
    using A = ApplicationData;
    return std::make_tuple(
        jsonutil::OmitEmpty("ApplicationType", &A::ApplicationType),
        jsonutil::Field("Architecture", &A::Architecture), jsonutil::OmitEmpty("Epoch", &A::Epoch),
        jsonutil::OmitEmpty("InstalledTime", &A::InstalledTime), jsonutil::Field("Name", &A::Name),
        jsonutil::OmitEmpty("PackageId", &A::PackageId),
        jsonutil::Field("Publisher", &A::Publisher), jsonutil::OmitEmpty("Release", &A::Release),
        jsonutil::OmitEmpty("Summary", &A::Summary), jsonutil::OmitEmpty("URL", &A::URL),
        jsonutil::Field("Version", &A::Version));
  }
};

// The metadata of one file; the gatherer fills four fields.
struct FileData {
  std::string CompanyName;
  std::string Description;
  std::string FileVersion;
  std::string InstalledDate;
  std::string InstalledDir;
  std::string LastAccessTime;
  std::string ModificationTime;
  std::string Name;
  std::string ProductLanguage;
  std::string ProductName;
  std::string ProductVersion;
  std::string Size;

  static auto JsonFields() {
    using F = FileData;
    return std::make_tuple(
        jsonutil::Field("CompanyName", &F::CompanyName),
        jsonutil::Field("Description", &F::Description),
        jsonutil::Field("FileVersion", &F::FileVersion),
        jsonutil::Field("InstalledDate", &F::InstalledDate),
        jsonutil::Field("InstalledDir", &F::InstalledDir),
        jsonutil::Field("LastAccessTime", &F::LastAccessTime),
        jsonutil::Field("ModificationTime", &F::ModificationTime),
        jsonutil::Field("Name", &F::Name), jsonutil::Field("ProductLanguage", &F::ProductLanguage),
        jsonutil::Field("ProductName", &F::ProductName),
        jsonutil::Field("ProductVersion", &F::ProductVersion), jsonutil::Field("Size", &F::Size));
  }
};

// One network interface.
struct NetworkData {
  std::string DHCPServer;
  std::string DNSServer;
  std::string Gateway;
  std::string IPV4;
  std::string IPV6;
  std::string MacAddress;
  std::string Name;
  std::string SubnetMask;

  static auto JsonFields() {
    using N = NetworkData;
    return std::make_tuple(
        jsonutil::OmitEmpty("DHCPServer", &N::DHCPServer),
        jsonutil::OmitEmpty("DNSServer", &N::DNSServer),
        jsonutil::OmitEmpty("Gateway", &N::Gateway), jsonutil::Field("IPV4", &N::IPV4),
        jsonutil::Field("IPV6", &N::IPV6), jsonutil::Field("MacAddress", &N::MacAddress),
        jsonutil::Field("Name", &N::Name), jsonutil::OmitEmpty("SubnetMask", &N::SubnetMask));
  }
};

// The processors of the machine.
struct InstanceDetailedInformation {
  std::string CPUCores;
  std::string CPUHyperThreadEnabled;
  std::string CPUModel;
  std::string CPUSockets;
  std::string CPUSpeedMHz;
  std::string CPUs;
  std::string OSServicePack;

  static auto JsonFields() {
    using I = InstanceDetailedInformation;
    return std::make_tuple(
        jsonutil::Field("CPUCores", &I::CPUCores),
        jsonutil::Field("CPUHyperThreadEnabled", &I::CPUHyperThreadEnabled),
        jsonutil::Field("CPUModel", &I::CPUModel), jsonutil::Field("CPUSockets", &I::CPUSockets),
        jsonutil::Field("CPUSpeedMHz", &I::CPUSpeedMHz), jsonutil::Field("CPUs", &I::CPUs),
        jsonutil::Field("OSServicePack", &I::OSServicePack));
  }
};

// One Windows registry value.
struct RegistryData {
  std::string KeyPath;
  std::string Value;
  std::string ValueName;
  std::string ValueType;

  static auto JsonFields() {
    using R = RegistryData;
    return std::make_tuple(
        jsonutil::Field("KeyPath", &R::KeyPath), jsonutil::Field("Value", &R::Value),
        jsonutil::Field("ValueName", &R::ValueName), jsonutil::Field("ValueType", &R::ValueType));
  }
};

// One Windows role, role service or feature.
struct RoleData {
  std::string DependsOn;
  std::string Description;
  std::string DisplayName;
  std::string FeatureType;
  std::string Installed;
  std::string InstalledState;
  std::string Name;
  std::string Parent;
  std::string Path;
  std::string ServerComponentDescriptor;
  std::string SubFeatures;

  static auto JsonFields() {
    using R = RoleData;
    return std::make_tuple(
        jsonutil::Field("DependsOn", &R::DependsOn),
        jsonutil::Field("Description", &R::Description),
        jsonutil::Field("DisplayName", &R::DisplayName),
        jsonutil::Field("FeatureType", &R::FeatureType),
        jsonutil::Field("Installed", &R::Installed),
        jsonutil::Field("InstalledState", &R::InstalledState), jsonutil::Field("Name", &R::Name),
        jsonutil::Field("Parent", &R::Parent), jsonutil::Field("Path", &R::Path),
        jsonutil::Field("ServerComponentDescriptor", &R::ServerComponentDescriptor),
        jsonutil::Field("SubFeatures", &R::SubFeatures));
  }
};

// One Windows service.
struct ServiceData {
  std::string DependentServices;
  std::string DisplayName;
  std::string Name;
  std::string ServiceType;
  std::string ServicesDependedOn;
  std::string StartType;
  std::string Status;

  static auto JsonFields() {
    using S = ServiceData;
    return std::make_tuple(
        jsonutil::Field("DependentServices", &S::DependentServices),
        jsonutil::Field("DisplayName", &S::DisplayName), jsonutil::Field("Name", &S::Name),
        jsonutil::Field("ServiceType", &S::ServiceType),
        jsonutil::Field("ServicesDependedOn", &S::ServicesDependedOn),
        jsonutil::Field("StartType", &S::StartType), jsonutil::Field("Status", &S::Status));
  }
};

// One installed Windows hot fix.
struct WindowsUpdateData {
  std::string Description;
  std::string HotFixId;
  std::string InstalledBy;
  std::string InstalledTime;

  static auto JsonFields() {
    using W = WindowsUpdateData;
    return std::make_tuple(jsonutil::Field("Description", &W::Description),
                           jsonutil::Field("HotFixId", &W::HotFixId),
                           jsonutil::Field("InstalledBy", &W::InstalledBy),
                           jsonutil::Field("InstalledTime", &W::InstalledTime));
  }
};

}  // namespace morvex::inventory::model
