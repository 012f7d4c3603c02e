#include "common/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>
#include <vector>

#include "base/fd.h"
#include "base/wraptask.h"
#include "common/log/rotating_writer.h"
#include "common/pathutil/pathutil.h"

namespace morvex::log {
namespace {

using std::chrono::system_clock;

class StderrWriter final : public Writer {
 public:
  base::Result<void> Write(std::string_view line) override { return base::WriteAll(2, line); }
};

// A writer's failure, thrown or returned, as an error: none escapes a log call.
base::Result<void> WriteLine(Writer& writer, std::string_view line) {
  try {
    return writer.Write(line);
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  } catch (...) {
    return base::Fail(base::Error("unknown failure"));
  }
}

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool NeedsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    if (!IsBareChar(c)) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (len == 1) {
    *rune = c;
    return 1;
  }
  char32_t r = c & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *rune = r;
  return len;
}

// Printable non-ASCII characters stay as they are; controls, format characters,
// separators and private-use characters are escaped.
bool IsPrintableRune(char32_t r) {
  if (r < 0xa0) return false;  // C1 controls (ASCII handled by the caller)
  if (r == 0xa0 || r == 0xad || r == 0x1680 || (r >= 0x2000 && r <= 0x200f) ||
      (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff ||
      (r >= 0xfff9 && r <= 0xfffb) || (r >= 0xe000 && r <= 0xf8ff) || (r & 0xfffe) == 0xfffe) {
    return false;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    char32_t r = 0;
    size_t len = DecodeRune(s, i, &r);
    if (len == 0) {  // an invalid byte
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      ++i;
      continue;
    }
    if (IsPrintableRune(r)) {
      out.append(s.substr(i, len));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
    }
    i += len;
  }
  out += '"';
}

void AppendValue(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuoted(out, text);
  } else {
    out += text;
  }
}

// RFC 3339 with whole seconds in the local zone; "Z" when the offset is zero.
std::string FormatTime(system_clock::time_point tp) {
  time_t t = system_clock::to_time_t(tp);
  if (tp < system_clock::from_time_t(t)) --t;  // floor for instants before the epoch
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace

std::string Shorten(std::string_view value, std::size_t max) {
  if (value.size() <= max) return std::string(value);
  std::size_t cut = max;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return std::string(value.substr(0, cut)) + "...";
}

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::string FieldValue::Text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(uint64_t n) const { return fmt::format("{}", n); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, v_);
}

Fields DefaultCommonFields() { return Fields{{"_pid", static_cast<int64_t>(::getpid())}}; }

base::Result<std::string> CustomTextFormatter::Format(EntryData entry) const {
  for (const auto& [key, value] : CommonFields) entry.fields[key] = value;
  // Fields that clash with the fixed keys move to "fields.<key>".
  for (const char* fixed : {"time", "level", "msg"}) {
    auto it = entry.fields.find(fixed);
    if (it == entry.fields.end()) continue;
    FieldValue moved = std::move(it->second);
    entry.fields.erase(it);
    entry.fields[std::string("fields.") + fixed] = std::move(moved);
  }
  std::string line;
  line.reserve(64 + entry.message.size() + entry.fields.size() * 16);
  line += "time=\"";
  line += FormatTime(entry.time);
  line += "\" level=";
  line += LevelText(entry.level);
  if (!entry.message.empty()) {
    line += " msg=";
    AppendValue(line, entry.message);
  }
  for (const auto& [key, value] : entry.fields) {
    line += ' ';
    line += key;
    line += '=';
    AppendValue(line, value.Text());
  }
  line += '\n';
  return line;
}

// --- Logger ---

struct Logger::State {
  std::mutex mu;  // serialises writes and guards the settings below
  std::shared_ptr<Writer> output = std::make_shared<StderrWriter>();
  std::shared_ptr<const CustomTextFormatter> formatter =
      std::make_shared<const CustomTextFormatter>(DefaultCommonFields());
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  ErrorCallback onError = [](const base::Error& e) { (void)base::WriteAll(2, e.Message()); };
  std::function<void(int)> exitFunc = [](int code) { std::_Exit(code); };
  std::function<system_clock::time_point()> clock = [] { return system_clock::now(); };
};

Logger::Logger() : state_(std::make_shared<State>()) {}

Entry Logger::WithField(std::string key, FieldValue value) const {
  Fields fields;
  fields.emplace(std::move(key), std::move(value));
  return Entry(this, std::move(fields));
}

Entry Logger::WithFields(const Fields& fields) const { return Entry(this, fields); }

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) <= state_->level.load(std::memory_order_relaxed);
}

void Logger::Log(Level level, std::string message) const {
  LogEntry(Fields{}, level, std::move(message));
}

void Logger::LogEntry(const Fields& fields, Level level, std::string message) const {
  if (Enabled(level)) {
    std::shared_ptr<const CustomTextFormatter> formatter;
    std::function<system_clock::time_point()> clock;
    {
      std::lock_guard lock(state_->mu);
      formatter = state_->formatter;
      clock = state_->clock;
    }
    EntryData data{clock(), level, message, fields};
    auto line = formatter->Format(std::move(data));
    std::lock_guard lock(state_->mu);
    if (!line) {
      state_->onError(base::Error(fmt::format("Failed to obtain reader, {}\n", line.error())));
    } else if (auto written = WriteLine(*state_->output, *line); !written) {
      state_->onError(base::Error(fmt::format("Failed to write to log, {}\n", written.error())));
    }
  }
  if (level == Level::kFatal) {
    std::function<void(int)> exitFunc;
    {
      std::lock_guard lock(state_->mu);
      exitFunc = state_->exitFunc;
    }
    exitFunc(1);
  } else if (level == Level::kPanic) {
    throw base::PanicException(message);
  }
}

void Logger::SetOutput(std::shared_ptr<Writer> output) {
  std::lock_guard lock(state_->mu);
  state_->output = output ? std::move(output) : std::make_shared<StderrWriter>();
}

void Logger::SetFormatter(CustomTextFormatter formatter) {
  std::lock_guard lock(state_->mu);
  state_->formatter = std::make_shared<const CustomTextFormatter>(std::move(formatter));
}

void Logger::SetLevel(Level level) { state_->level.store(static_cast<int>(level)); }

void Logger::SetErrorCallback(ErrorCallback callback) {
  std::lock_guard lock(state_->mu);
  state_->onError = std::move(callback);
}

void Logger::SetExitFunc(std::function<void(int)> exitFunc) {
  std::lock_guard lock(state_->mu);
  state_->exitFunc = std::move(exitFunc);
}

void Logger::SetClock(std::function<system_clock::time_point()> clock) {
  std::lock_guard lock(state_->mu);
  state_->clock = std::move(clock);
}

Entry FieldLogger::WithError(const base::Error& err) const { return WithField("error", err); }

Entry Entry::WithField(std::string key, FieldValue value) const {
  Fields fields = fields_;
  fields[std::move(key)] = std::move(value);
  return Entry(logger_, std::move(fields));
}

Entry Entry::WithFields(const Fields& more) const {
  Fields fields = fields_;
  for (const auto& [k, v] : more) fields[k] = v;
  return Entry(logger_, std::move(fields));
}

// --- the process logger ---

namespace {

std::mutex& InitMutex() {
  static std::mutex m;
  return m;
}
std::atomic<Logger*> Log{nullptr};
std::atomic<bool> standardErrorFallback{true};

class DiscardWriter final : public Writer {
 public:
  base::Result<void> Write(std::string_view) override { return {}; }
};
// Loggers replaced by a later set-up stay alive: references handed out earlier remain
// valid and their writers are never closed.
std::vector<std::unique_ptr<Logger>>& AllLoggers() {
  static auto* loggers = new std::vector<std::unique_ptr<Logger>>();
  return *loggers;
}

void InitLogLocked(const std::string& fileName, const std::string& logPath,
                   bool ignoreRotationError) {
  if (!logPath.empty()) {
    std::string dir = pathutil::Join(logPath, "log");
    pathutil::SetLogPath(dir);
    (void)pathutil::MakeSurePath(dir);
  }
  std::string dir;
  if (auto got = pathutil::GetLogPath()) {
    dir = *got;
  } else {
    dir = pathutil::PathOf(got.error());
  }
  RotatingWriterOptions options;
  options.pattern = pathutil::Join(dir, fileName + ".%Y%m%d");
  options.linkName = pathutil::Join(dir, fileName);
  options.ignoreRotationError = ignoreRotationError;
  auto writer = RotatingWriter::New(std::move(options));

  auto logger = std::make_unique<Logger>();
  const bool fallback = standardErrorFallback.load();
  if (!fallback) logger->SetErrorCallback([](const base::Error&) {});
  if (!writer && !fallback) {
    logger->SetOutput(std::make_shared<DiscardWriter>());
  } else if (!writer) {
    Logger plain;
    plain.SetFormatter(CustomTextFormatter());
    plain.Errorf("config local file system logger error. {}", writer.error());
  } else {
    logger->SetOutput(*writer);
  }
  logger->SetFormatter(CustomTextFormatter(DefaultCommonFields()));
  logger->SetLevel(defaultLevel);
  Log.store(logger.get(), std::memory_order_release);
  AllLoggers().push_back(std::move(logger));
}

}  // namespace

void InitLog(const std::string& fileName, const std::string& logPath, bool ignoreRotationError) {
  std::lock_guard lock(InitMutex());
  InitLogLocked(fileName, logPath, ignoreRotationError);
}

void SetStandardErrorFallback(bool on) { standardErrorFallback.store(on); }

Logger& GetLogger() {
  if (Logger* logger = Log.load(std::memory_order_acquire)) return *logger;
  std::lock_guard lock(InitMutex());
  if (Log.load(std::memory_order_acquire) == nullptr) {
    InitLogLocked("morvex_pellon_test", "", false);
  }
  return *Log.load(std::memory_order_acquire);
}

}  // namespace morvex::log
