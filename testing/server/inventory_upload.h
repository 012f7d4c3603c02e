// The management server's side of an inventory upload, for tests that talk to the fake
// server: the body {"items": base64 of a raw deflate stream} read back into the JSON text of
// the item list, with zlib of its own. Test code only; depends on base.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvex::server {

// The bytes a raw deflate stream (no zlib or gzip wrapper, possibly without a final block)
// inflates to; nullopt when it is not one.
std::optional<std::string> InflateRaw(std::string_view deflated);

// The inflated text of an upload body's "items" member (base64 of raw deflate); nullopt when
// the body is not such an upload.
std::optional<std::string> InflateInventoryUpload(std::string_view body);

}  // namespace morvex::server
