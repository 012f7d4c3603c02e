#include "agent/channel/dispatch.h"

#include <chrono>
#include <mutex>

#include "agent/checknet/checknet.h"
#include "agent/hybrid/hybrid.h"
#include "agent/kickvmhandle/kickvmhandle.h"
#include "agent/util/powerutil/powerutil.h"
#include "common/log/log.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/strictjson/strictjson.h"

namespace morvex::channel {
namespace {

using jsonutil::Field;
using jsonutil::OmitEmpty;
using jsonutil::Value;

constexpr std::string_view kKick = "kick_vm";

// A command of the guest agent protocol: "execute" and its "arguments" record.
template <typename Args>
struct Command {
  std::string Execute;
  Args Arguments;
  static auto JsonFields() {
    return std::make_tuple(Field("execute", &Command::Execute),
                           Field("arguments", &Command::Arguments));
  }
};

struct SyncArgs {
  int64_t Id = 0;
  static auto JsonFields() { return std::make_tuple(Field("id", &SyncArgs::Id)); }
};
struct CmdArgs {
  std::string Cmd;
  static auto JsonFields() { return std::make_tuple(Field("cmd", &CmdArgs::Cmd)); }
};
struct ShutdownArgs {
  std::string Mode;
  static auto JsonFields() { return std::make_tuple(Field("mode", &ShutdownArgs::Mode)); }
};
using GshellCheck = Command<SyncArgs>;
using GshellCmd = Command<CmdArgs>;
using GshellShutdown = Command<ShutdownArgs>;

struct NetcheckRecord {
  int Result = 0;
  int64_t Timestamp = 0;
  static auto JsonFields() {
    return std::make_tuple(Field("result", &NetcheckRecord::Result),
                           Field("timestamp", &NetcheckRecord::Timestamp));
  }
};

struct GshellCmdReply {
  struct Return {
    std::string CmdOutput;
    std::optional<NetcheckRecord> Netcheck;
    int Result = 0;
    static auto JsonFields() {
      return std::make_tuple(Field("cmd_output", &Return::CmdOutput),
                             OmitEmpty("netcheck", &Return::Netcheck),
                             Field("result", &Return::Result));
    }
  } Ret;
  static auto JsonFields() { return std::make_tuple(Field("return", &GshellCmdReply::Ret)); }
};

struct GshellInvalid {
  struct Error {
    std::string Class = "GenericError";
    std::string Desc;
    static auto JsonFields() {
      return std::make_tuple(Field("class", &Error::Class), Field("desc", &Error::Desc));
    }
  } Err;
  static auto JsonFields() { return std::make_tuple(Field("error", &GshellInvalid::Err)); }
};

constexpr int kResultInvalid = 6;
constexpr int kResultBusy = 7;
constexpr int kResultAccepted = 8;

template <typename T>
std::string Write(const T& record) {
  // Only texts and integers: writing cannot fail.
  return jsonutil::Write(jsonutil::ToValue(record)).value_or("");
}

std::string CmdReply(int result, std::string_view output, bool withNetcheck) {
  GshellCmdReply reply;
  reply.Ret.CmdOutput = output;
  reply.Ret.Result = result;
  if (withNetcheck) {
    if (auto n = LastNetcheckReply()) reply.Ret.Netcheck = NetcheckRecord{n->Result, n->Timestamp};
  }
  return Write(reply);
}

std::mutex hooksMu;
DispatchHooks& CurrentHooks() {
  static DispatchHooks hooks = DefaultDispatchHooks();
  return hooks;
}

// Starts the untargeted fetch of a bare kick on a task of its own.
void StartFetch() {
  auto h = kickvmhandle::GetHooks();
  h.go([fetch = h.fetch] { fetch(true, "", 0); });
}

// Starts the handle's action when it knows it; false otherwise.
bool StartAction(std::string_view line) {
  std::shared_ptr<kickvmhandle::KickHandle> handle = kickvmhandle::ParseOption(line);
  if (!handle || !handle->CheckAction()) return false;
  kickvmhandle::GetHooks().go([handle] { (void)handle->DoAction(); });
  return true;
}

bool CriticalActionRunning() { return kickvmhandle::GetHooks().update->CriticalActionRunning(); }

std::string OnWebsocketKick(const std::string& message) {
  if (CriticalActionRunning()) return "reject:" + message;
  if (message == kKick) {
    StartFetch();
    return "accept:" + message;
  }
  if (message.find("kick_vm agent deregister") != std::string::npos) {
    GetDispatchHooks().unRegister(true);
  }
  if (StartAction(message)) return "accept:" + message;
  return "unknow:" + message;
}

// The top-level "execute" member as text: missing gives "", a string its content, any
// other value its JSON text. Of repeated members the last counts, as in decoding.
std::string ExecuteOf(const Value& doc) {
  if (doc.kind != Value::Kind::kObject) return "";
  const Value* found = nullptr;
  for (const auto& [key, value] : doc.members) {
    if (key == "execute") found = &value;
  }
  if (found == nullptr) return "";
  if (found->kind == Value::Kind::kString) return found->text;
  return jsonutil::Write(*found).value_or("");
}

std::string OnJsonCommand(const std::string& message) {
  auto doc = strictjson::Parse(message);
  if (!doc) return BuildInvalidRet("invalid json1");
  const std::string execute = ExecuteOf(*doc);
  if (execute == "guest-sync") {
    GshellCheck check;
    if (auto r = strictjson::Decode(*doc, check); !r) {
      return BuildInvalidRet("invalid json: " + r.error().Message());
    }
    return "{\"return\":" + std::to_string(check.Arguments.Id) + "}";
  }
  if (execute == "guest-command") {
    GshellCmd cmd;
    if (auto r = strictjson::Decode(*doc, cmd); !r) {
      return BuildInvalidRet("invalid guest-command json: " + r.error().Message());
    }
    if (CriticalActionRunning()) return CmdReply(kResultBusy, "agent is busy", false);
    if (cmd.Arguments.Cmd == kKick) {
      StartFetch();
      return CmdReply(kResultAccepted, "execute kick_vm success", true);
    }
    if (StartAction(cmd.Arguments.Cmd)) {
      return CmdReply(kResultAccepted, "execute kick_vm success", true);
    }
    return CmdReply(kResultInvalid, "invalid command", false);
  }
  if (execute == "guest-shutdown") {
    GshellShutdown shutdown;
    if (auto r = strictjson::Decode(*doc, shutdown); !r) {
      return BuildInvalidRet("invalid guest-shutdown command: " + r.error().Message());
    }
    const std::string& mode = shutdown.Arguments.Mode;
    if (mode != "powerdown" && mode != "reboot") {
      return BuildInvalidRet("invalid guest-shutdown command");
    }
    GetDispatchHooks().shutdown(mode == "reboot");
    return CmdReply(kResultAccepted, "execute command success", false);
  }
  return BuildInvalidRet("invalid command");
}

// The words up to and including the first "verify"; the rest is dropped.
std::string MaskWords(std::string_view text, bool& masked) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t blank = text.find(' ', start);
    std::string_view word = text.substr(start, blank - start);
    if (word == "verify") {
      masked = true;
      return std::string(text.substr(0, start + word.size()));
    }
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return std::string(text);
}

}  // namespace

std::string BuildInvalidRet(std::string_view desc) {
  GshellInvalid invalid;
  invalid.Err.Desc = desc;
  return Write(invalid);
}

std::optional<NetcheckReply> LastNetcheckReply() {
  auto report = GetDispatchHooks().recentReport();
  if (!report) return std::nullopt;
  return NetcheckReply{report->Result, std::chrono::duration_cast<std::chrono::seconds>(
                                           report->FinishedTime.time_since_epoch())
                                           .count()};
}

std::string MaskForLog(std::string_view message, int channelType) {
  bool masked = false;
  // In a JSON command the word may also come escaped.
  const bool mayHoldVerify =
      message.find("verify") != std::string_view::npos ||
      (channelType != kChannelWebsocket && message.find('\\') != std::string_view::npos);
  if (!mayHoldVerify) return std::string(message);
  if (channelType != kChannelWebsocket) {
    // A JSON command carries its kick line in "cmd": a verify line is shown masked in a
    // command rebuilt from it.
    GshellCmd cmd;
    auto doc = strictjson::Parse(message);
    if (doc && strictjson::Decode(*doc, cmd)) {
      std::string line = MaskWords(cmd.Arguments.Cmd, masked);
      if (masked) {
        cmd.Arguments.Cmd = std::move(line);
        return Write(cmd);
      }
    }
  }
  return MaskWords(message, masked);
}

std::string OnRecvMsg(const std::string& message, int channelType) {
  log::GetLogger()
      .WithField("length", message.size())
      .Info("kick msg:", log::Shorten(MaskForLog(message, channelType)));
  if (channelType == kChannelWebsocket) return OnWebsocketKick(message);
  return OnJsonCommand(message);
}

DispatchHooks DefaultDispatchHooks() {
  DispatchHooks h;
  h.unRegister = [](bool restart) { (void)hybrid::UnRegister(restart); };
  h.shutdown = powerutil::Shutdown;
  h.recentReport = checknet::RecentReport;
  return h;
}

DispatchHooks GetDispatchHooks() {
  std::lock_guard lock(hooksMu);
  return CurrentHooks();
}

void SetDispatchHooks(DispatchHooks hooks) {
  std::lock_guard lock(hooksMu);
  CurrentHooks() = std::move(hooks);
}

}  // namespace morvex::channel
