// Package buses: the address of a local IPC endpoint and the agent's central endpoint, the
// unix socket every local client and commander reaches the agent on. Depends on base only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::messagebus::buses {

// The file name of the central socket in the temporary directory.
inline constexpr std::string_view kCentralSocketName = "morvex_pellon_service.sock";

// A transport name and a path, written "<protocol>://<path>"; "unix" is the only protocol
// that can be dialled.
class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(std::string protocol, std::string path)
      : protocol_(std::move(protocol)), path_(std::move(path)) {}

  // Takes the text apart at "://", which must occur exactly once (either side may be
  // empty); else "unknown endpoint" and the value stays as it was.
  base::Result<void> Parse(std::string_view text);

  const std::string& GetProtocol() const { return protocol_; }
  const std::string& GetPath() const { return path_; }
  std::string String() const { return protocol_ + "://" + path_; }

 private:
  std::string protocol_;
  std::string path_;
};

// The central endpoint: "unix" and $TMPDIR (or "/tmp" when it is unset or empty) joined with
// kCentralSocketName, the path cleaned. With overWrite, whatever sits at the path is removed
// first (a failure to remove is ignored); without it the file system is not touched.
Endpoint GetCentralEndpoint(bool overWrite);

}  // namespace morvex::messagebus::buses
