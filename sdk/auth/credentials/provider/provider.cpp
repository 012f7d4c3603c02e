#include "sdk/auth/credentials/provider/provider.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/fd.h"
#include "base/settings.h"
#include "common/requester/transport.h"
#include "common/util/endpoints.h"
#include "common/util/jsonutil/jsonutil.h"
#include "sdk/auth/credentials/provider/ini.h"

namespace morvex::sdk::provider {
namespace {

using credentials::Credential;
using Resolved = base::Result<std::shared_ptr<Credential>>;

constexpr std::size_t kFileLimit = 64 * 1024;
constexpr auto kHookGetTimeout = std::chrono::seconds(1);

const char* Env(const char* name) { return std::getenv(name); }

base::Error Fail(std::string text) { return base::Error(std::move(text)); }

HookGetResult DefaultGet(const std::string& url) {
  // Direct: through a proxy, the proxy's own instance could answer.
  static const requester::HTTPTransport transport(requester::ProxyFunc(), requester::TLSConfig{});
  requester::HTTPRequest request;
  request.url = url;
  request.timeout = kHookGetTimeout;
  request.bodyLimit = kFileLimit;
  auto reply = transport.RoundTrip(request);
  if (!reply) return {0, "", reply.error()};
  if (reply->bodyError) return {reply->status, "", *reply->bodyError};
  return {reply->status, std::move(reply->body), std::nullopt};
}

struct Hook {
  std::mutex mu;
  HookGetFunc get;
};
Hook& TheHook() {
  static Hook hook;
  return hook;
}

// The key file's armoured key: lines beginning with "----" left out, every other line
// followed by one line feed.
std::string KeyBody(const std::string& text) {
  std::string out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("----")) continue;
    out += line;
    out += '\n';
  }
  return out;
}

// The values of keys, in order: "ERROR: Failed to get value" for a missing one, "ERROR:
// Value can't be empty" for an empty one.
base::Result<std::vector<std::string>> Values(const IniFile::Section& section,
                                              std::initializer_list<const char*> keys) {
  std::vector<std::string> values;
  for (const char* key : keys) {
    auto v = IniFile::GetKey(section, key);
    if (!v) return base::Fail(Fail("ERROR: Failed to get value"));
    if (v->empty()) return base::Fail(Fail("ERROR: Value can't be empty"));
    values.push_back(std::move(*v));
  }
  return values;
}

}  // namespace

Resolved EnvProvider::Resolve() {
  const char* id = Env("TANQUIL_CLOUD_ACCESS_KEY_ID");
  const char* secret = Env("TANQUIL_CLOUD_ACCESS_KEY_SECRET");
  if (id == nullptr || secret == nullptr) return std::shared_ptr<Credential>();
  if (*id != '\0' && *secret != '\0') {
    return std::shared_ptr<Credential>(
        std::make_shared<credentials::AccessKeyCredential>(id, secret));
  }
  return base::Fail(Fail(
      "Environmental variable (TANQUILCLOUD_ACCESS_KEY_ID or TANQUILCLOUD_ACCESS_KEY_SECRET) is "
      "empty"));
}

Resolved ProfileProvider::Resolve() {
  std::string path;
  if (const char* file = Env("TANQUIL_CLOUD_CREDENTIALS_FILE")) {
    if (*file == '\0') {
      return base::Fail(
          Fail("Environment variable 'TANQUIL_CLOUD_CREDENTIALS_FILE' cannot be empty"));
    }
    path = file;
  } else {
    const char* home = Env("HOME");
    if (home == nullptr || *home == '\0') {
      return base::Fail(Fail("The default credential file path is invalid"));
    }
    path = std::string(home) + "/.tanquilcloud/credentials";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::shared_ptr<Credential>();
  }
  auto text = base::ReadRegularFile(path, kFileLimit);
  if (!text) return base::Fail(Fail("ERROR: Can not open file" + text.error().Message()));
  auto ini = IniFile::Parse(*text);
  if (!ini) return base::Fail(Fail("ERROR: Can not open file" + ini.error().Message()));
  auto section = ini->GetSection(Profile);
  if (!section) return base::Fail(Fail("ERROR: Can not load section" + section.error().Message()));
  auto type = IniFile::GetKey(**section, "type");
  if (!type) {
    return base::Fail(Fail("ERROR: Can not find credential type" + type.error().Message()));
  }
  if (*type == "access_key") {
    auto v = Values(**section, {"access_key_id", "access_key_secret"});
    if (!v) return base::Fail(v.error());
    return std::shared_ptr<Credential>(
        std::make_shared<credentials::AccessKeyCredential>((*v)[0], (*v)[1]));
  }
  if (*type == "fyx_quib_role") {
    auto v = Values(**section, {"role_name"});
    if (!v) return base::Fail(v.error());
    return std::shared_ptr<Credential>(
        std::make_shared<credentials::FyxQuibRoleCredential>((*v)[0]));
  }
  if (*type == "quib_role_arn") {
    auto v =
        Values(**section, {"access_key_id", "access_key_secret", "role_arn", "role_session_name"});
    if (!v) return base::Fail(v.error());
    auto c = std::make_shared<credentials::QuibRoleArnCredential>();
    c->AccessKeyId = (*v)[0];
    c->AccessKeySecret = (*v)[1];
    c->RoleArn = (*v)[2];
    c->RoleSessionName = (*v)[3];
    c->RoleSessionExpiration = 3600;
    return std::shared_ptr<Credential>(std::move(c));
  }
  if (*type == "rsa_key_pair") {
    auto v = Values(**section, {"public_key_id", "private_key_file"});
    if (!v) return base::Fail(v.error());
    auto key = base::ReadRegularFile((*v)[1], kFileLimit);
    if (!key) return base::Fail(Fail("ERROR: Can not get private_key"));
    return std::shared_ptr<Credential>(
        std::make_shared<credentials::RsaKeyPairCredential>(KeyBody(*key), (*v)[0], 3600));
  }
  return base::Fail(Fail("ERROR: Failed to get credential"));
}

Resolved InstanceCredentialsProvider::Resolve() {
  const char* role = Env("TANQUIL_CLOUD_FYX_METADATA");
  if (role == nullptr) return std::shared_ptr<Credential>();
  if (*role == '\0') {
    return base::Fail(Fail("Environmental variable 'TANQUIL_CLOUD_FYX_METADATA' are empty"));
  }
  const std::string roleName = role;
  auto reply = HookGet(settings::MetadataURL("/latest/meta-data/quib/security-credentials/" +
                                             util::PathSegmentEscape(roleName)));
  if (reply.err) return base::Fail(*reply.err);
  if (reply.status == 404) return base::Fail(Fail("The role was not found in the instance"));
  if (reply.status != 200) {
    return base::Fail(Fail(fmt::format("Received {} when getting security credentials for {}",
                                       reply.status, roleName)));
  }
  auto data = jsonutil::Parse(reply.body);
  if (!data) return base::Fail(data.error());
  if (data->kind != jsonutil::Value::Kind::kObject) {
    return base::Fail(
        Fail(fmt::format("cannot decode a JSON {} as an object", jsonutil::KindName(data->kind))));
  }
  std::string fields[3];
  const char* names[3] = {"AccessKeyId", "AccessKeySecret", "SecurityToken"};
  for (int i = 0; i < 3; ++i) {
    const jsonutil::Value* v = jsonutil::FindMember(*data, names[i]);
    if (v == nullptr) return base::Fail(Fail(fmt::format("{} not in map", names[i])));
    if (v->kind != jsonutil::Value::Kind::kString) {
      return base::Fail(Fail(fmt::format("{} is not a string in map", names[i])));
    }
    fields[i] = v->text;
  }
  return std::shared_ptr<Credential>(
      std::make_shared<credentials::StsTokenCredential>(fields[0], fields[1], fields[2]));
}

Resolved ProviderChain::Resolve() {
  for (const auto& p : Providers) {
    auto c = p->Resolve();
    if (!c) return c;
    if (*c) return c;
  }
  return base::Fail(Fail("No credential found"));
}

const std::shared_ptr<Provider>& ProviderEnv() {
  static const std::shared_ptr<Provider> p = std::make_shared<EnvProvider>();
  return p;
}
const std::shared_ptr<Provider>& ProviderProfile() {
  static const std::shared_ptr<Provider> p = std::make_shared<ProfileProvider>("default");
  return p;
}
const std::shared_ptr<Provider>& ProviderInstance() {
  static const std::shared_ptr<Provider> p = std::make_shared<InstanceCredentialsProvider>();
  return p;
}
const std::shared_ptr<Provider>& DefaultChain() {
  static const std::shared_ptr<Provider> p = std::make_shared<ProviderChain>(
      std::vector<std::shared_ptr<Provider>>{ProviderEnv(), ProviderProfile(), ProviderInstance()});
  return p;
}

void SetHookGet(HookGetFunc get) {
  std::lock_guard lock(TheHook().mu);
  TheHook().get = std::move(get);
}

HookGetResult HookGet(const std::string& url) {
  HookGetFunc get;
  {
    std::lock_guard lock(TheHook().mu);
    get = TheHook().get;
  }
  return get ? get(url) : DefaultGet(url);
}

}  // namespace morvex::sdk::provider
