#include "testing/server/inventory_upload.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace morvex::server {

std::optional<std::string> InflateRaw(std::string_view deflated) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  zs.avail_in = static_cast<uInt>(deflated.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // A stream ended by a sync flush has no final block: all input taken is its end.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) rc = Z_OK;
    if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
  inflateEnd(&zs);
  if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> InflateInventoryUpload(std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("items") || !json["items"].is_string()) {
    return std::nullopt;
  }
  auto deflated = base::Base64Decode(json["items"].get<std::string>());
  if (!deflated) return std::nullopt;
  return InflateRaw(*deflated);
}

}  // namespace morvex::server
