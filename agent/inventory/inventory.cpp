#include "agent/inventory/inventory.h"

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include "agent/inventory/uploader/uploader.h"
#include "common/log/log.h"
#include "common/util/instance_facts.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::inventory {
namespace {

constexpr std::array<std::string_view, 4> kWindowsOnlyTypes = {
    model::kService, model::kWindowsRole, model::kWindowsRegistry, model::kWindowsUpdate};
constexpr std::string_view kEnabled = "Enabled";

struct Seams {
  std::mutex mu;
  std::function<gatherers::Registry()> registry;
};

Seams& S() {
  static Seams seams;
  return seams;
}

gatherers::Registry Installed() {
  std::function<gatherers::Registry()> registry;
  {
    std::lock_guard lock(S().mu);
    registry = S().registry;
  }
  return registry ? registry() : gatherers::InitializeGatherers();
}

std::string Join(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const auto& name : names) {
    if (out.size() > 1) out += ' ';
    out += name;
  }
  return out + "]";
}

}  // namespace

void SetGathererRegistryForTest(std::function<gatherers::Registry()> registry) {
  std::lock_guard lock(S().mu);
  S().registry = std::move(registry);
}

std::vector<std::string> collectGathererNames(const Policy& policy) {
  std::vector<std::string> names;
  for (const auto& [name, config] : policy) {
    if (config.Collection != kEnabled) continue;
    bool windowsOnly = false;
    for (auto w : kWindowsOnlyTypes) windowsOnly = windowsOnly || name == w;
    if (windowsOnly) {
      log::GetLogger().Debugf("{} not supported by current os type {}, ignore", name, "linux");
      continue;
    }
    names.push_back(name);
  }
  return names;
}

bool shouldRetryWithNonOptimizedData(const base::Error& err) {
  const std::string& text = err.Message();
  if (text.find("Inventory.ItemContentMismatch") == std::string::npos &&
      text.find("Inventory.InvalidItemContent") == std::string::npos) {
    return false;
  }
  log::GetLogger().Infof("{} encountered - will try sending nonOptimized inventory data", text);
  return true;
}

RunOutcome RunGatherers(const Policy& policy) {
  const log::Logger& logger = log::GetLogger();
  RunOutcome outcome;
  gatherers::Registry installed = Installed();
  const std::vector<std::string> names = collectGathererNames(policy);

  std::vector<gatherers::T*> taken;
  for (const auto& name : names) {
    auto it = installed.find(name);
    if (it != installed.end() && it->second) {
      taken.push_back(it->second.get());
    } else {
      logger.Errorf(
          "it could not be detected if {} plugin was invoked via jyv-associate because - {}", name,
          "its not exist.");
    }
  }
  logger.Infof("apply inventory gatherers: {}", Join(names));

  for (gatherers::T* gatherer : taken) {
    const std::string name = gatherer->Name();
    auto entry = policy.find(name);
    gatherers::RunResult result =
        gatherer->Run(entry != policy.end() ? entry->second : model::Config());
    if (result.err) {
      logger.WithError(*result.err)
          .WithField("gatherer", name)
          .Errorf("run gatherer {} fail", name);
      continue;
    }
    for (auto& item : result.items) outcome.items.push_back(std::move(item));
  }

  if (outcome.items.empty()) {
    logger.Info(
        "Inventory policy has been successfully applied but there is no inventory data to upload "
        "to JYV");
    return outcome;
  }
  if (logger.Enabled(log::Level::kDebug)) {
    logger.Debugf("Collected Inventory data: {}",
                  jsonutil::Write(jsonutil::ToValue(outcome.items)).value_or(""));
  }

  const std::string instanceId = util::GetInstanceId();
  auto uploader = uploader::NewInventoryUploader(instanceId);
  if (!uploader) {
    outcome.err =
        base::Error("Unable to configure JYV Inventory uploader - " + uploader.error().Message(),
                    uploader.error());
    return outcome;
  }
  auto [lists, converted] = (*uploader)->ConvertToJYVInventoryItems(outcome.items);
  if (converted) {
    outcome.err = base::Error("Encountered error in converting data to JYV InventoryItems - " +
                                  converted->Message() + ". Skipping upload to JYV",
                              *converted);
    return outcome;
  }

  auto sent = (*uploader)->SendDataToJYV(instanceId, lists.optimized);
  if (sent) return outcome;
  logger.WithError(sent.error()).Error("failed to upload optimized inventory items");
  base::Error err(
      "Encountered error in sending data to JYV InventoryItems - " + sent.error().Message(),
      sent.error());
  if (!shouldRetryWithNonOptimizedData(err)) {
    outcome.err = std::move(err);
    return outcome;
  }
  if (auto again = (*uploader)->SendDataToJYV(instanceId, lists.nonOptimized); !again) {
    logger.WithError(again.error()).Error("failed to upload nonOptimized inventory items");
    outcome.err = again.error();
  }
  return outcome;
}

}  // namespace morvex::inventory
