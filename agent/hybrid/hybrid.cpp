#include "agent/hybrid/hybrid.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <climits>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "base/chan.h"
#include "base/settings.h"
#include "base/wraptask.h"
#include "common/apiserver/apiserver.h"
#include "common/apiserver/providers.h"
#include "common/httpbase/httpbase.h"
#include "common/instance/fingerprint.h"
#include "common/instance/identity.h"
#include "common/instance/instance.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/process/process.h"
#include "common/requester/requester.h"
#include "common/util/http_util.h"
#include "common/util/instance_facts.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/osutil/osutil.h"

namespace morvex::hybrid {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kDeregisterPath = "/tarsk/api/instance/deregister";
constexpr const char* kJsonContentType = "application/json; charset=utf-8";
constexpr int kRequestTimeoutSecond = 5;
constexpr int kMetadataTimeoutSecond = 2;
constexpr int kRestartTimeoutSecond = 10;
constexpr size_t kMaxInstanceIdLength = 32;

struct OutputSeam {
  std::mutex mu;
  std::ostream* out = nullptr;
};
OutputSeam& Output() {
  static OutputSeam s;
  return s;
}
std::ostream& Out() {
  std::lock_guard lock(Output().mu);
  return Output().out != nullptr ? *Output().out : std::cout;
}
// One printed line.
void Println(const std::string& text) { Out() << text << std::endl; }

std::string Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// The fields of a reply object (only "code" with codeOnly); a value of the wrong type is an
// error, the other fields are still read.
std::optional<base::Error> DecodeInto(const std::string& text, registerResponse& r,
                                      bool codeOnly = false) {
  if (jsonutil::NestsTooDeeply(text)) return base::Error("invalid reply: nested too deeply");
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    return base::Errorf("invalid reply: {}", e.what());
  }
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) return base::Errorf("cannot decode a JSON {} as reply", doc.type_name());
  std::optional<base::Error> err;
  auto mismatch = [&](const char* key, const json& v) {
    if (!err) err = base::Errorf("cannot decode a JSON {} as \"{}\"", v.type_name(), key);
  };
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    if (key == "code") {
      if (value.is_number_integer()) {
        r.Code = value.is_number_unsigned() ? static_cast<int64_t>(value.get<uint64_t>())
                                            : value.get<int64_t>();
      } else {
        mismatch("code", value);
      }
      continue;
    }
    std::string* field = key == "instanceId" ? &r.InstanceId
                         : key == "errCode"  ? &r.ErrCode
                         : key == "errMsg"   ? &r.ErrMsg
                                             : nullptr;
    if (field == nullptr || codeOnly) continue;
    if (value.is_string()) {
      *field = value.get<std::string>();
    } else {
      mismatch(key.c_str(), value);
    }
  }
  return err;
}

// The cloud instance id from the metadata service, read on a task of its own; "" on any
// failure. The task finishes on its own when nobody waits for it any more.
std::shared_ptr<base::Chan<std::string>> ReadCloudInstanceId() {
  auto ch = std::make_shared<base::Chan<std::string>>(1);
  auto started = base::StartWithDefaultPanicHandler([ch] {
    auto id = httpbase::Get(settings::MetadataURL(apiserver::kMetaInstanceIdPath),
                            {httpbase::WithTimeoutInSeconds(kMetadataTimeoutSecond),
                             httpbase::WithBodyLimit(httpbase::kShortBodyLimit)});
    ch->Send(id ? *id : "");
  });
  if (!started) ch->Send("");
  return ch;
}

bool registerSteps(const log::FieldLogger& logger, const std::string& hostname,
                   const std::string& region, const std::string& code, const std::string& id,
                   const std::string& name, const std::string& networkmode, bool need_restart,
                   const std::vector<Tag>& tags) {
  auto cloudInstanceId = ReadCloudInstanceId();
  auto ip = osutil::ExternalIP();
  std::string intranetIp = ip ? *ip : "<nil>";

  std::ostringstream pub;
  std::ostringstream pri;
  if (!genRsaKey(pub, pri)) {
    Println("error, generate rsa key failed");
    return false;
  }
  const std::string pubPem = pub.str();
  const std::string priPem = pri.str();
  std::string machineId;
  if (auto m = instance::MachineID()) machineId = *m;

  auto fingerprint = instance::GenerateFingerprint();
  if (!fingerprint) {
    Out() << "generate fingerprint failed: " << fingerprint.error().Message() << std::flush;
    return false;
  }

  RegisterInfo info{
      .Code = code,
      .MachineId = machineId,
      .Fingerprint = *fingerprint,
      .RegionId = region,
      .InstanceName = name,
      .Hostname = hostname,
      .IntranetIp = intranetIp,
      .OsVersion = osutil::GetVersion(),
      .OsType = "linux",
      .ClientVersion = httpbase::AgentVersion(),
      .PublicKeyBase64 = base::Base64Encode(pubPem),
      .Id = id,
      .Tag = tags,
  };
  std::string instanceId = cloudInstanceId->Recv().value_or("");
  if (!ValidInstanceId(instanceId)) {
    logger.Info("invalid fyx instanceId: " + log::Shorten(instanceId));
    instanceId = "unknown";
  }
  requester::HttpHeaders headers{{apiserver::kClientInstanceIdHeader, instanceId}};

  RegisterReply reply = doRegister(info, networkmode, headers);
  if (reply.err) {
    Println("Register failed:  " + reply.err->Message());
    return false;
  }
  std::string usedFingerprint = info.Fingerprint;
  if (reply.response.Code != 200) {
    if (reply.response.ErrCode == "fyx_registration_disabled") {
      Println("The FYX instance is forbidden from registering as a managed instance.");
      return false;
    }
    if (reply.response.ErrCode != "fingerprint_duplicate") {
      Println("Register failed:  " + reply.response.Text());
      return false;
    }
    Println("Fingerprint is duplicated and needs to be regenerated");
    auto fresh = instance::GenerateFingerprintIgnoreSavedHash();
    if (!fresh) {
      Println("Regenerate fingerprint failed: " + fresh.error().Message());
      return false;
    }
    info.Fingerprint = *fresh;
    reply = doRegister(info, networkmode, headers);
    if (reply.err || reply.response.Code != 200) {
      Println("Register failed:  " + (reply.err ? reply.err->Message() : std::string("<nil>")) +
              " " + reply.response.Text());
      return false;
    }
    usedFingerprint = *fresh;
  }

  if (auto saved = instance::SaveInstanceInfo(reply.response.InstanceId, usedFingerprint, region,
                                              pubPem, priPem, networkmode);
      !saved) {
    logger.WithError(saved.error()).Error("Failed to store the identity files");
    Println("Register failed:  " + saved.error().Message());
    return false;
  }
  Println("register ok");
  Println("instance id: " + reply.response.InstanceId);
  if (need_restart) {
    restartService();
    Println("restart service");
  }
  return true;
}

}  // namespace

std::string RegisterInfo::ToJSON() const {
  json tags = json::array();
  for (const auto& t : Tag) {
    json one = json::object();
    one["key"] = t.Key;
    one["value"] = t.Value;
    tags.push_back(std::move(one));
  }
  json doc = json::object();
  doc["activationCode"] = Code;
  doc["machineId"] = MachineId;
  doc["fingerprint"] = Fingerprint;
  doc["regionId"] = RegionId;
  doc["instanceName"] = InstanceName;
  doc["hostname"] = Hostname;
  doc["intranetIp"] = IntranetIp;
  doc["osVersion"] = OsVersion;
  doc["osType"] = OsType;
  doc["agentVersion"] = ClientVersion;
  doc["publicKey"] = PublicKeyBase64;
  doc["activationId"] = Id;
  doc["tag"] = std::move(tags);
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string registerResponse::Text() const {
  return "{" + std::to_string(Code) + " " + InstanceId + " " + ErrCode + " " + ErrMsg + "}";
}

bool ValidInstanceId(const std::string& id) {
  if (id.empty() || id.size() > kMaxInstanceIdLength) return false;
  for (char ch : id) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

bool Register(const std::string& region, const std::string& code, const std::string& id,
              const std::string& name, const std::string& networkmode, bool need_restart,
              const std::vector<Tag>& tags) {
  auto logger = log::GetLogger().WithField("action", "register");
  logger.Infof("{} {} {}", log::Shorten(region), log::Shorten(id), log::Shorten(name));
  // The region becomes part of the server's host name: checked before anything is made or
  // sent.
  if (!settings::IsValidRegionId(region)) {
    Println("Register failed:  " + requester::InvalidRegionId(region).Message());
    return false;
  }
  if (instance::IsHybrid()) {
    if (instance::IsWholeIdentity()) {
      const char* text = "error, agent already register, deregister first";
      Println(text);
      logger.Info(text);
      return false;
    }
    // An interrupted earlier write: the set cannot be used, so it is written anew.
    logger.Info("the identity files are incomplete, registering anew");
  }
  const std::string hostname = Hostname();
  bool registered =
      registerSteps(logger, hostname, region, code, id, name, networkmode, need_restart, tags);
  if (registered) metrics::GetHybridRegisterEvent().ReportEventSync();
  return registered;
}

RegisterReply doRegister(const RegisterInfo& info, const std::string& networkmode,
                         const requester::HttpHeaders& headers) {
  const log::FieldLogger& logger = log::GetLogger();
  const std::string body = info.ToJSON();
  const std::string url = util::GetRegisterService(info.RegionId, networkmode);
  logger.Info("register service url: " + url);
  auto reply = apiserver::HttpPostWithSpecifiedHeader(logger, url, body, "json", headers);
  RegisterReply out;
  if (reply.err) {
    logger.Info("register request failed: " + reply.err->Message());
    out.err = reply.err;
    return out;
  }
  out.err = DecodeInto(reply.text, out.response);
  return out;
}

base::Result<void> genRsaKey(std::ostream& pubOut, std::ostream& priOut) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), EVP_PKEY_free);
  if (!key) return base::Fail(base::Error("generate RSA key failed"));
  std::unique_ptr<BIO, decltype(&BIO_free)> pri(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
  if (!pri || !pub) return base::Fail(base::Error("allocate memory for the key failed"));
  // PKCS #1 ("RSA PRIVATE KEY"), not encrypted.
  if (PEM_write_bio_PrivateKey_traditional(pri.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return base::Fail(base::Error("encode the private key failed"));
  }
  priOut << BioText(pri.get());
  if (!priOut) return base::Fail(base::Error("write the private key failed"));
  if (PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    return base::Fail(base::Error("encode the public key failed"));
  }
  pubOut << BioText(pub.get());
  if (!pubOut) return base::Fail(base::Error("write the public key failed"));
  return {};
}

void restartService() {
  process::ProcessCmd cmd;
  (void)cmd.SyncRunSimple("morvex-service", {"--stop"}, kRestartTimeoutSecond);
  (void)cmd.SyncRunSimple("morvex-service", {"--start"}, kRestartTimeoutSecond);
}

bool UnRegister(bool need_restart) {
  if (!instance::IsHybrid()) {
    Println("There's no need to unregister it, as it is not a hybrid instance.");
    return false;
  }
  metrics::GetHybridUnregisterEvent().ReportEvent();
  const std::string url = "https://" + util::GetServerHost() + kDeregisterPath;
  log::GetLogger().Info("deregister service url: " + url);
  auto reply = util::HttpPostWithTimeout(url, "", kJsonContentType, kRequestTimeoutSecond, false);
  if (reply.err) Println(reply.text);
  registerResponse decoded;
  if (!reply.err && !DecodeInto(reply.text, decoded, true) && decoded.Code == 200) {
    Println("unregister ok");
    clean_unregister_data(need_restart);
    return true;
  }
  Println("unregister failed");
  Println(reply.text);
  return false;
}

void clean_unregister_data(bool need_restart) {
  instance::RemoveInstanceInfo();
  if (auto saved = instance::ReadHardwareInfo()) {
    base::Result<instance::HwHash> hash = base::Fail(base::Error("no hardware hash computation"));
    if (instance::CurrentHwHash) hash = instance::CurrentHwHash();
    if (hash) {
      if (auto w = instance::SaveHardwareInfo(saved->Fingerprint, *hash); !w) {
        log::GetLogger().Errorf("Save hardware hash failed: {}", w.error().Message());
      }
    }
  }
  if (need_restart) {
    restartService();
    Println("restart service");
  }
}

void CheckFingerprint() {
  if (!instance::IsHybrid()) return;
  auto logger = log::GetLogger().WithField("phase", "CheckFingerprint");
  const std::string fingerprint = instance::ReadDiscardFingerprintFile();
  if (fingerprint.empty()) return;
  logger.Infof("Move fingerprint[{}] from hybrid/fingerprint to hybrid/machine-id", fingerprint);
  if (auto saved = instance::SaveFingerprint(fingerprint); !saved) {
    logger.Errorf("Save fingerprint[{}] failed: {}", fingerprint, saved.error().Message());
    return;
  }
  (void)instance::DeleteDiscardFingerprintFile();
  logger.Infof("Save fingerprint[{}] success, delete discard fingerprint file", fingerprint);
}

void SetOutputForTest(std::ostream* out) {
  std::lock_guard lock(Output().mu);
  Output().out = out;
}

}  // namespace morvex::hybrid
