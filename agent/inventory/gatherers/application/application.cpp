#include "agent/inventory/gatherers/application/application.h"

#include <date/date.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <utility>

#include "agent/inventory/gatherers/application/markedfields.h"
#include "base/context.h"
#include "base/executil.h"
#include "base/text.h"
#include "base/utf8.h"
#include "common/log/log.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/strictjson/strictjson.h"
#include "common/util/timetool/timetool.h"

namespace morvex::inventory::gatherers::application {
namespace {

std::atomic<int64_t> commandTimeLimitMs{
    std::chrono::duration_cast<std::chrono::milliseconds>(kCommandTimeLimit).count()};

base::Result<void> RunPackageManager(const std::string& name, const std::vector<std::string>& args,
                                     std::string& out) {
  auto ctx = base::Context::WithTimeout(std::chrono::milliseconds(commandTimeLimitMs.load()));
  executil::Cmd cmd = executil::CommandWithContext(ctx, name, args);
  cmd.Setpgid = true;
  cmd.CaptureLimit = kMaxOutputBytes;
  return cmd.Output(out);
}

std::mutex executorMu;
Executor& ExecutorSlot() {
  static Executor slot = RunPackageManager;
  return slot;
}
Executor CurrentExecutor() {
  std::lock_guard lock(executorMu);
  return ExecutorSlot();
}

struct Row {
  std::string_view key;
  std::string_view token;
};

// "{" rows "}" ","; each row "key":"<start>token<end>".
std::string RecordTemplate(const MarkerPair& m, std::initializer_list<Row> rows,
                           std::string_view open, std::string_view close) {
  std::string out(open);
  bool first = true;
  for (const Row& row : rows) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += row.key;
    out += "\":\"";
    out += m.startMarker;
    out += row.token;
    out += m.endMarker;
    out += '"';
  }
  out += close;
  out += ',';
  return out;
}

struct Formats {
  std::string dpkg;
  std::string rpm;
};

base::Result<Formats> QueryFormats() {
  static std::mutex mu;
  static std::optional<Formats> formats;
  std::lock_guard lock(mu);
  if (!formats) {
    auto m = Markers();
    if (!m) return base::Fail(m.error());
    Formats f;
    f.dpkg = "-f=" + RecordTemplate(*m,
                                    {{"Name", "${Package}"},
                                     {"Publisher", "${Maintainer}"},
                                     {"Version", "${Version}"},
                                     {"ApplicationType", "${Section}"},
                                     {"Architecture", "${Architecture}"},
                                     {"Url", "${Homepage}"},
                                     {"Summary", "${Description}"},
                                     {"PackageId", "${Package}_${Version}_${Architecture}.deb"}},
                                    "{", "}");
    f.rpm = RecordTemplate(*m,
                           {{"Name", "%{NAME}"},
                            {"Publisher", "%{VENDOR}"},
                            {"Version", "%{VERSION}"},
                            {"Release", "%{RELEASE}"},
                            {"Epoch", "%{EPOCH}"},
                            {"InstalledTime", "%{INSTALLTIME}"},
                            {"ApplicationType", "%{GROUP}"},
                            {"Architecture", "%{ARCH}"},
                            {"Url", "%{URL}"},
                            {"Summary", "%{Summary}"},
                            {"PackageId", "%{SourceRPM}"}},
                           "\\{", "\\}");
    formats = std::move(f);
  }
  return *formats;
}

// Seconds since 1970 as 2006-01-02T15:04:05Z, for years 0 to 9999; otherwise none.
std::optional<std::string> UnixSecondsText(std::string_view text) {
  int64_t seconds = 0;
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  constexpr int64_t kYear0 = -62167219200;     // 0000-01-01T00:00:00Z
  constexpr int64_t kYear9999 = 253402300799;  // 9999-12-31T23:59:59Z
  if (seconds < kYear0 || seconds > kYear9999) return std::nullopt;
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::sys_seconds(std::chrono::seconds(seconds)));
}

void PostProcess(model::ApplicationData& a) {
  if (!a.InstalledTime.empty()) {
    if (auto t = UnixSecondsText(a.InstalledTime)) a.InstalledTime = std::move(*t);
  }
  a.Architecture = model::FormatArchitecture(a.Architecture);
  if (a.Epoch == "(none)") {
    std::size_t colon = a.PackageId.find(':');
    if (colon == std::string::npos) {
      a.Epoch.clear();
    } else {
      std::string_view before = std::string_view(a.PackageId).substr(0, colon);
      std::size_t first = before.find('-');
      if (first == std::string_view::npos) {
        a.Epoch.clear();
      } else {
        std::string_view rest = before.substr(first + 1);
        a.Epoch = std::string(rest.substr(0, rest.find('-')));
      }
    }
  }
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

std::string convertEntriesToJsonArray(std::string_view entries) {
  std::string_view t = utf8::TrimSpace(entries);
  if (!t.empty() && t.back() == ',') t.remove_suffix(1);
  std::string out;
  out.reserve(t.size() + 2);
  out += '[';
  out += t;
  out += ']';
  return out;
}

base::Result<std::vector<model::ApplicationData>> getApplicationData(
    const std::string& command, const std::vector<std::string>& args) {
  const log::Logger& logger = log::GetLogger();
  logger.Debugf("Executing command: {} {}", command, JoinArgs(args));
  std::string output;
  auto ran = CurrentExecutor()(command, args, output);
  if (!ran) {
    logger.Errorf("Failed to execute command : {} {} with error - {}", command, JoinArgs(args),
                  ran.error().Message());
    logger.Debug(log::Shorten(output));
    return base::Fail(ran.error());
  }
  if (command == kSnapCmd) output = parseSnapOutput(output);
  logger.Debugf("Command output: {}", log::Shorten(output));
  auto data = convertToApplicationData(output);
  if (!data) {
    base::Error err = base::Errorf("Unable to convert query output to ApplicationData - {}",
                                   data.error().Message());
    logger.Error(err.Message());
    logger.Debug(log::Shorten(output));
    return base::Fail(err);
  }
  logger.Debugf("Number of applications detected - {}", data->size());
  return data;
}

bool OverLimit(const std::vector<model::ApplicationData>& data) {
  if (data.size() <= kMaxApplications) return false;
  log::GetLogger()
      .WithError(base::Errorf("Application Count Limit Exceeded, got {}", data.size()))
      .Error("collection application failed");
  return true;
}

}  // namespace

std::string T::Name() const { return std::string(model::kApplication); }

RunResult T::Run(const model::Config&) {
  const log::Logger& logger = log::GetLogger();
  logger.Info("run application gatherer begin");
  std::string captureTime = timetool::UtcNowStr();
  auto data = collectPlatformDependentApplicationData();
  std::size_t count = data ? data->size() : 0;
  jsonutil::Value content = data ? jsonutil::ToValue(*data) : jsonutil::Value::Null();
  model::Item item = model::NewItem(model::kApplication, std::move(content), captureTime);
  if (logger.Enabled(log::Level::kDebug)) {
    auto json = jsonutil::Marshal(item);
    logger.Debugf("output application gather: {}", json ? *json : json.error().Message());
  }
  logger.Infof("run application gatherer end, got {} applications", count);
  return OneItem(std::move(item));
}

void SetCommandExecutor(Executor executor) {
  std::lock_guard lock(executorMu);
  ExecutorSlot() = executor ? std::move(executor) : Executor(RunPackageManager);
}

void SetCommandTimeLimitForTest(std::chrono::milliseconds limit) {
  commandTimeLimitMs.store(limit.count());
}

base::Result<std::string> dpkgQueryFormat() {
  auto f = QueryFormats();
  if (!f) return base::Fail(f.error());
  return f->dpkg;
}

base::Result<std::string> rpmQueryFormat() {
  auto f = QueryFormats();
  if (!f) return base::Fail(f.error());
  return f->rpm;
}

std::string parseSnapOutput(std::string_view output) {
  auto m = Markers();
  if (!m) return "";
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) {
      pieces.push_back(output.substr(start));
      break;
    }
    pieces.push_back(output.substr(start, nl - start));
    start = nl + 1;
  }
  auto marked = [&](std::string_view v) {
    std::string s = m->startMarker;
    s += v;
    s += m->endMarker;
    return s;
  };
  std::string out;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    auto fields = base::SplitAsciiFields(pieces[i]);
    if (fields.size() < 6) {
      log::GetLogger().Error("Unable get the snap list result.");
      return out;
    }
    out += "{\"Name\":\"" + marked(fields[0]) + "\",\"Publisher\":\"" + marked(fields[4]) +
           "\",\"Version\":\"" + marked(fields[1]) + "\",\"ApplicationType\":\"" + marked("admin") +
           "\",\"Architecture\":\"" + marked("") + "\",\"Url\":\"" + marked("") +
           "\",\"Summary\":\"" + marked("") + "\",\"PackageId\":\"" + marked("") + "\"},";
  }
  if (!out.empty() && out.back() == ',') out.pop_back();
  return out;
}

base::Result<std::vector<model::ApplicationData>> convertToApplicationData(std::string_view text) {
  auto m = Markers();
  if (!m) return base::Fail(m.error());
  auto replaced =
      replaceMarkedFields(convertEntriesToJsonArray(text), m->startMarker, m->endMarker);
  if (!replaced) return base::Fail(replaced.error());
  std::vector<model::ApplicationData> data;
  if (auto r = strictjson::UnmarshalStream(*replaced, data); !r) return base::Fail(r.error());
  for (auto& a : data) PostProcess(a);
  return data;
}

std::optional<std::vector<model::ApplicationData>> collectPlatformDependentApplicationData() {
  const log::Logger& logger = log::GetLogger();
  std::optional<std::vector<model::ApplicationData>> data;
  auto dpkgFormat = dpkgQueryFormat();
  auto dpkg =
      dpkgFormat
          ? getApplicationData(std::string(kDpkgCmd), {"-W", *dpkgFormat})
          : base::Result<std::vector<model::ApplicationData>>(base::Fail(dpkgFormat.error()));
  if (dpkg) {
    data = std::move(*dpkg);
  } else {
    logger.Debug("Getting applications information using dpkg failed, trying rpm now");
    auto rpmFormat = rpmQueryFormat();
    auto rpm =
        rpmFormat
            ? getApplicationData(std::string(kRpmCmd), {"-qa", "--queryformat", *rpmFormat})
            : base::Result<std::vector<model::ApplicationData>>(base::Fail(rpmFormat.error()));
    if (!rpm) {
      logger.Error("collect data fail.");
      logger.Errorf("Unable to detect package manager - hence no inventory data for {}",
                    model::kApplication);
      return std::nullopt;
    }
    logger.Debugf("collect {} data success.", model::kApplication);
    data = std::move(*rpm);
  }
  if (OverLimit(*data)) return std::vector<model::ApplicationData>{};

  bool hasSnapd = false;
  for (const auto& a : *data) {
    if (base::AsciiLower(a.Name) == kSnapPkgName) {
      hasSnapd = true;
      break;
    }
  }
  if (!hasSnapd) return data;
  auto snaps = getApplicationData(std::string(kSnapCmd), {"list"});
  if (!snaps) {
    logger.Error("Getting applications information using snap failed. Skipping.");
    return data;
  }
  logger.Debug("Appending application information found using snap to application data.");
  data->insert(data->end(), std::make_move_iterator(snaps->begin()),
               std::make_move_iterator(snaps->end()));
  if (OverLimit(*data)) return std::vector<model::ApplicationData>{};
  return data;
}

}  // namespace morvex::inventory::gatherers::application
