// Tests only: points the daemon's server host discovery at a fake server playing the
// region "r-meta" (named by the fake metadata service) and trusting its CA.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::daemon {

inline constexpr const char* kTestRegionName = "r-meta.localhost";

// dir receives the CA file and an empty CA directory.
inline void ServeTestRegion(server::FakeServer& server, metadata::FakeMetadataService& metadata,
                            const std::string& dir) {
  std::ofstream(dir + "/ca.pem") << server.CA().CertPem();
  std::filesystem::create_directories(dir + "/certs");
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir + "/certs").c_str(), 1);
  ::setenv("MORVEX_PELLON_INTRANET_DOMAIN_SUFFIX",
           (".localhost:" + std::to_string(server.Port())).c_str(), 1);
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(proxy);
  }
  metadata.ExportAddress();
  metadata.SetBody("/latest/meta-data/region-id", "r-meta");
  server.SetReply("", "/tarsk/api/connection_detect", server::Reply(200, "ok"));
}

}  // namespace morvex::daemon
