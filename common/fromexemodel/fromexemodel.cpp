#include "common/fromexemodel/fromexemodel.h"

#include <nlohmann/json.hpp>

#include "common/util/jsonutil/jsonutil.h"

namespace morvex::fromexemodel {
namespace {

using Json = nlohmann::ordered_json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Collects the first type mismatch while decoding goes on with the other values.
class Decoder {
 public:
  void String(const Json& v, std::string_view key, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return Mismatch(key, "a string", v);
    out = v.get<std::string>();
  }

  // Calls f(key, value) for each member of an object; null is an empty object.
  template <typename F>
  void Object(const Json& v, std::string_view key, F&& f) {
    if (v.is_null()) return;
    if (!v.is_object()) return Mismatch(key, "an object", v);
    for (auto it = v.begin(); it != v.end(); ++it) f(it.key(), it.value());
  }

  template <typename F>
  void Array(const Json& v, std::string_view key, F&& f) {
    if (v.is_null()) return;
    if (!v.is_array()) return Mismatch(key, "a list", v);
    for (const auto& item : v) f(item);
  }

  std::optional<base::Error> err;

 private:
  void Mismatch(std::string_view key, std::string_view want, const Json& got) {
    if (!err) err = base::Errorf("cannot read {}: want {}, got {}", key, want, got.type_name());
  }
};

std::optional<Json> Parse(std::string_view text, std::optional<base::Error>& err) {
  Json doc = jsonutil::NestsTooDeeply(text) ? Json(Json::value_t::discarded)
                                            : Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) {
    bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    err = base::Error(blank ? "unexpected end of JSON input" : "invalid JSON");
    return std::nullopt;
  }
  return doc;
}

}  // namespace

Decoded<ProvisionOutputV1> DecodeProvisionOutputV1(std::string_view text) {
  Decoded<ProvisionOutputV1> out;
  auto doc = Parse(text, out.err);
  if (!doc) return out;
  Decoder d;
  auto& value = out.value;
  d.Object(*doc, "output", [&](const std::string& key, const Json& v) {
    if (EqualFold(key, "schemaVersion")) {
      d.String(v, "schemaVersion", value.schemaVersion);
    } else if (EqualFold(key, "result")) {
      d.Object(v, "result", [&](const std::string& rkey, const Json& rv) {
        auto& r = value.result;
        if (EqualFold(rkey, "caCertificate")) {
          d.String(rv, "result.caCertificate", r.caCertificate);
        } else if (EqualFold(rkey, "serverDomain")) {
          d.String(rv, "result.serverDomain", r.serverDomain);
        } else if (EqualFold(rkey, "regionId")) {
          d.String(rv, "result.regionId", r.regionId);
        } else if (EqualFold(rkey, "extraHTTPHeaders")) {
          d.Object(rv, "result.extraHTTPHeaders", [&](const std::string& name, const Json& hv) {
            std::string headerValue;
            d.String(hv, "result.extraHTTPHeaders." + name, headerValue);
            if (hv.is_string()) r.extraHTTPHeaders[name] = std::move(headerValue);
          });
        }
      });
    }
  });
  out.err = d.err;
  return out;
}

Decoded<ErrorOutputV1> DecodeErrorOutputV1(std::string_view text) {
  Decoded<ErrorOutputV1> out;
  auto doc = Parse(text, out.err);
  if (!doc) return out;
  Decoder d;
  auto& value = out.value;
  d.Object(*doc, "output", [&](const std::string& key, const Json& v) {
    if (EqualFold(key, "schemaVersion")) {
      d.String(v, "schemaVersion", value.schemaVersion);
    } else if (EqualFold(key, "error")) {
      value.error.clear();
      d.Array(v, "error", [&](const Json& item) {
        ErrMsg msg;
        d.Object(item, "error[]", [&](const std::string& mkey, const Json& mv) {
          if (EqualFold(mkey, "code")) {
            d.String(mv, "error[].code", msg.code);
          } else if (EqualFold(mkey, "message")) {
            d.String(mv, "error[].message", msg.message);
          }
        });
        value.error.push_back(std::move(msg));
      });
    }
  });
  out.err = d.err;
  return out;
}

}  // namespace morvex::fromexemodel
