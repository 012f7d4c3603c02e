#include "common/networkcategory/networkcategory.h"

#include <mutex>

namespace morvex::networkcategory {
namespace {

struct Cell {
  std::mutex mu;
  NetworkCategory value;
};

Cell& TheCell() {
  static Cell cell;
  return cell;
}

}  // namespace

NetworkCategory Get() {
  Cell& c = TheCell();
  std::lock_guard lock(c.mu);
  if (c.value.empty()) return NetworkCategory(kUnknown);
  return c.value;
}

void Set(std::string_view category) {
  Cell& c = TheCell();
  std::lock_guard lock(c.mu);
  c.value = NetworkCategory(category);
}

}  // namespace morvex::networkcategory
