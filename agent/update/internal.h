// What the files of package update share among themselves. Package-private.
#pragma once

#include <utility>

#include "agent/update/update.h"
#include "common/log/log.h"

namespace morvex::update::internal {

inline log::Logger& Log() { return log::GetLogger(); }

// The hooks in use, complete.
Hooks GetHooks();

// Runs f when the scope ends.
template <typename F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

// Takes the single-flight marker for the reason. When another routine holds it, errmsg and
// extrainfo say so and the refusal is returned; the marker is not touched.
base::Result<void> TakeMarker(const std::string& reason, std::string& errmsg,
                              std::string& extrainfo);

// Sends the update-failed event with the reason when errmsg is not empty.
void SendUpdateFailedEvent(const std::string& errmsg, const std::string& extrainfo,
                           const std::string& reason);

}  // namespace morvex::update::internal
