// Package gatherers: the contract of an inventory gatherer and the marker pairs with which
// gatherers read free text out of command output. Depends on base and the inventory
// records.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/inventory/model/model.h"
#include "base/error.h"

namespace morvex::inventory::gatherers {

// What Run returns: a list of exactly one item, also beside an error. The runner uses the
// item only when there is no error.
struct RunResult {
  std::vector<model::Item> items;
  std::optional<base::Error> err;
};

// RunResult holding just this item and the collection's error.
RunResult OneItem(model::Item item, std::optional<base::Error> err = std::nullopt);

// A gatherer: keeps no state between calls.
class T {
 public:
  virtual ~T() = default;
  // The inventory type name.
  virtual std::string Name() const = 0;
  // Collects the type's records; always one item (see RunResult).
  virtual RunResult Run(const model::Config& config) = 0;
};

// An operation slot: holds the operation a gatherer reaches the system through, the real
// one until a test replaces it. Safe to use from several threads.
template <typename F>
class Slot {
 public:
  explicit Slot(F real) : real_(real), current_(std::move(real)) {}
  F Get() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  // An empty operation puts the real one back.
  void Set(F f) {
    std::lock_guard lock(mu_);
    current_ = f ? std::move(f) : real_;
  }

 private:
  const F real_;
  mutable std::mutex mu_;
  F current_;
};

// The markers a command wraps around each free-text value it prints into a JSON template.
struct MarkerPair {
  std::string startMarker;  // "<start" + 8 lower-case hex digits + ">"
  std::string endMarker;    // "<end" + 8 lower-case hex digits + ">"
};

// A new pair, each half from the first 8 characters of a new random UUID. Fails only when
// the secure random source does.
base::Result<MarkerPair> NewMarkerPair();

}  // namespace morvex::inventory::gatherers
