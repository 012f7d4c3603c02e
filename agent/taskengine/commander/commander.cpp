#include "agent/taskengine/commander/commander.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "agent/commandermanager/commandermanager.h"
#include "agent/taskengine/taskerrors/taskerrors.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/timemath.h"
#include "base/uuid.h"
#include "common/util/endpoints.h"

namespace morvex::commander {
namespace {

std::atomic<int64_t> _callMarginMs{std::chrono::milliseconds(kCallMargin).count()};

struct Table {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<server::Submission>> entries;
};

Table& _runningSubmissions() {
  static Table* table = new Table();  // service threads may look up while the process ends
  return *table;
}

// The first 8 characters of a fresh random UUID's text.
std::string SubmissionSuffix() {
  if (auto id = base::NewUuidV4()) return id->substr(0, 8);
  // Without the secure random source the ids only need to differ within this process.
  static std::atomic<uint32_t> counter{0};
  auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return fmt::format("{:08x}", static_cast<uint32_t>(now ^ (now >> 32)) + ++counter);
}

// The commander's own report parameters, kept when empty or made of query parameters each
// led by "&", with no blank, control character or fragment mark that would change the URL.
bool AcceptableParams(const std::string& params) {
  if (params.empty()) return true;
  if (params[0] != '&') return false;
  for (char c : params) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '#') return false;
  }
  return true;
}

void WriteTo(const process::Output& out, std::string_view data) {
  if (process::Writer* w = out.peer()) {
    while (!data.empty()) {
      auto n = w->Write(data);
      if (!n || *n == 0 || *n > data.size()) return;
      data.remove_prefix(*n);
    }
  } else if (process::ReaderPipe* pipe = out.pipe()) {
    if (pipe->WriteEnd() >= 0) (void)base::WriteAll(pipe->WriteEnd(), data);
  } else if (out.fd() >= 0) {
    (void)base::WriteAll(out.fd(), data);
  }
}

bool HasWriter(const process::Output& out) {
  return out.peer() != nullptr || out.pipe() != nullptr || out.fd() >= 0;
}

}  // namespace

// --- running submissions ---

RunningSubmission::RunningSubmission(process::Output stdoutWriter, process::Output stderrWriter)
    : stdout_(stdoutWriter), stderr_(stderrWriter) {}

void RunningSubmission::WriteOutput(const std::string& output) {
  if (output.empty()) return;
  // A pipe write above PIPE_BUF bytes is not atomic: concurrent pieces would interleave.
  std::lock_guard lock(writeMu_);
  WriteTo(HasWriter(stdout_) ? stdout_ : stderr_, output);
}

void RunningSubmission::SetFinalStatus(int exitCode, int taskStatus,
                                       std::optional<base::Error> taskError) {
  bool expected = false;
  if (!isResSetted_.compare_exchange_strong(expected, true)) return;
  exitCode_ = exitCode;
  resStatus_ = taskStatus;
  resError_ = std::move(taskError);
  raiseDone();
}

bool RunningSubmission::WaitDone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(doneMu_);
  return doneCv_.wait_until(lock, deadline, [&] { return done_; });
}

process::RunResult RunningSubmission::Result() const {
  std::lock_guard lock(doneMu_);
  return {exitCode_, resStatus_, resError_};
}

void RunningSubmission::TimeOut() {
  bool expected = false;
  if (isResSetted_.compare_exchange_strong(expected, true)) {
    resStatus_ = process::kStatusTimeout;
    resError_ =
        taskerrors::NewStatusUpdateTimeoutError("commander not report task status before timeout");
    raiseDone();
    return;
  }
  // The winner stores its result and raises done right away.
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [&] { return done_; });
}

void RunningSubmission::End() {
  {
    std::lock_guard lock(writeMu_);
    stdout_ = {};
    stderr_ = {};
  }
  raiseDone();
}

void RunningSubmission::raiseDone() {
  {
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

base::Result<std::shared_ptr<RunningSubmission>> FindCommanderTask(
    const std::string& submissionId) {
  Table& t = _runningSubmissions();
  std::shared_ptr<server::Submission> entry;
  {
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(submissionId);
    if (it == t.entries.end()) return base::Fail(base::Error("submission not exist"));
    entry = it->second;
  }
  auto running = std::dynamic_pointer_cast<RunningSubmission>(entry);
  if (!running) return base::Fail(base::Error("type convert failed"));
  return running;
}

base::Result<void> EnterSubmission(const std::string& submissionId,
                                   std::shared_ptr<server::Submission> submission) {
  Table& t = _runningSubmissions();
  std::lock_guard lock(t.mu);
  if (!t.entries.emplace(submissionId, std::move(submission)).second) {
    return base::Fail(base::Error("submission duplicated"));
  }
  return {};
}

void RemoveSubmission(const std::string& submissionId, const server::Submission* submission) {
  Table& t = _runningSubmissions();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(submissionId);
  if (it != t.entries.end() && it->second.get() == submission) t.entries.erase(it);
}

void InstallSubmissionLookup() {
  server::SetSubmissionLookup(
      [](const std::string& id) -> base::Result<std::shared_ptr<server::Submission>> {
        auto found = FindCommanderTask(id);
        if (!found) return base::Fail(found.error());
        return std::shared_ptr<server::Submission>(*found);
      });
}

void SetCallMarginForTest(std::chrono::milliseconds margin) {
  _callMarginMs =
      margin.count() > 0 ? margin.count() : std::chrono::milliseconds(kCallMargin).count();
}

// --- the processor ---

CommanderProcessor::CommanderProcessor(const models::RunTaskInfo& taskInfo, int timeout,
                                       std::map<std::string, std::string> annotations,
                                       std::string commanderName)
    : TaskId(taskInfo.TaskId),
      CommandType(taskInfo.CommandType),
      InvokeVersion(taskInfo.InvokeVersion),
      Repeat(taskInfo.Repeat),
      Timeout(timeout),
      WorkingDirectory(taskInfo.WorkingDir),
      Username(taskInfo.Username),
      Password(taskInfo.Password),
      Annotation(std::move(annotations)),
      commanderName_(std::move(commanderName)),
      submissionId_(taskInfo.TaskId + "_" + SubmissionSuffix()),
      baseParams_("&commanderName=" + util::QueryEscape(commanderName_)),
      logger_(log::GetLogger().WithField("submissionId", submissionId_)),
      extraTarskParams_(baseParams_) {
  logger_.Info("New commander task: ", TaskId);
}

base::Result<std::shared_ptr<client::CommanderClient>> CommanderProcessor::client() const {
  if (!commander_) return base::Fail(taskerrors::NewClientNotCreatedError("client is nil"));
  return commander_->Client();
}

base::Context CommanderProcessor::callContext() const {
  auto limit =
      std::chrono::seconds(std::max(Timeout, 0)) + std::chrono::milliseconds(_callMarginMs.load());
  return base::Context::WithTimeout(limit);
}

base::Result<void> CommanderProcessor::PreCheck(std::string* invalidParameter) {
  auto name = [&](const std::string& value) {
    if (invalidParameter) *invalidParameter = value;
  };
  name("");
  commandermanager::CommanderResult got = commandermanager::getCommanderRunning(commanderName_);
  // The commander may come with the error of its start: the error decides.
  if (got.error) return base::Fail(*got.error);
  commander_ = got.commander;
  auto c = client();
  base::Result<std::string> checked =
      c ? (*c)->PreCheckScript(logger_, callContext(), submissionId_, CommandType, Timeout,
                               WorkingDirectory, Username, Password, Annotation)
        : base::Result<std::string>(base::Fail(c.error()));
  if (!checked) {
    if (c) logger_.WithError(checked.error()).Error("precheck script failed");
    auto* e = checked.error().As<taskerrors::CommanderError>();
    name(e ? e->code : "");
    return base::Fail(checked.error());
  }
  std::string extra;
  if (AcceptableParams(*checked)) {
    extra = *checked;
  } else {
    logger_.WithField("extraTarskParams", log::Shorten(*checked))
        .Warn("commander's report parameters dropped");
  }
  // From the name again: a periodic task checks before each run.
  std::lock_guard lock(paramsMu_);
  extraTarskParams_ =
      baseParams_ + "&commanderVersion=" + util::QueryEscape(commander_->Version()) + extra;
  return {};
}

base::Result<void> CommanderProcessor::Prepare(const std::string& content) {
  auto c = client();
  if (!c) return base::Fail(c.error());
  if (auto prepared = (*c)->PrepareScript(logger_, callContext(), submissionId_, content);
      !prepared) {
    logger_.WithError(prepared.error()).Error("prepare script failed");
    return prepared;
  }
  CommandContent = content;
  return {};
}

process::RunResult CommanderProcessor::SyncRun(process::Output stdoutWriter,
                                               process::Output stderrWriter, process::Input) {
  auto run = std::make_shared<RunningSubmission>(stdoutWriter, stderrWriter);
  if (auto entered = EnterSubmission(submissionId_, run); !entered) {
    logger_.WithError(entered.error()).Error("submit script failed");
    return {-1, process::kStatusFail, entered.error()};
  }
  std::shared_ptr<commandermanager::Commander> commander = commander_;
  // Before the submit, so that an exit at any moment after it ends the wait.
  if (commander) {
    commander->RegisterExitHandler(submissionId_, [run] {
      run->SetFinalStatus(-1, process::kStatusFail,
                          taskerrors::NewCommanderExitError("commander exit before task finished"));
    });
  }
  auto finish = [&] {
    if (commander) commander->DeRegisterExitHandler(submissionId_);
    RemoveSubmission(submissionId_, run.get());
    run->End();
  };

  auto c = client();
  base::Result<void> submitted =
      c ? (*c)->SubmitScript(logger_, callContext(), submissionId_) : base::Fail(c.error());
  if (!submitted) {
    logger_.WithError(submitted.error()).Error("submit script failed");
    finish();
    return {-1, process::kStatusFail, submitted.error()};
  }

  auto deadline = base::AddSaturated(std::chrono::steady_clock::now(),
                                     base::CastSaturated<std::chrono::steady_clock::duration>(
                                         std::chrono::seconds(Timeout) + kStatusMargin));
  if (!run->WaitDone(deadline)) {
    logger_.Warn("commander not report task status before timeout");
    run->TimeOut();
  }
  process::RunResult result = run->Result();
  finish();
  return result;
}

template <typename Call>
base::Result<void> CommanderProcessor::simpleCall(Call call, const char* failed) {
  auto c = client();
  if (!c) return base::Fail(c.error());
  base::Result<void> done = call(**c);
  if (!done) logger_.WithError(done.error()).Error(failed);
  return done;
}

base::Result<void> CommanderProcessor::Cancel() {
  return simpleCall(
      [&](client::CommanderClient& c) {
        return c.CancelSubmitted(logger_, callContext(), submissionId_);
      },
      "cancel task failed");
}

base::Result<void> CommanderProcessor::Cleanup(bool) {
  return simpleCall(
      [&](client::CommanderClient& c) {
        return c.CleanUpSubmitted(logger_, callContext(), submissionId_);
      },
      "clean up failed");
}

base::Result<void> CommanderProcessor::SideEffect() {
  return simpleCall(
      [&](client::CommanderClient& c) {
        return c.DisposeSubmission(logger_, callContext(), submissionId_);
      },
      "dispose submission failed");
}

std::string CommanderProcessor::ExtraTarskParams() {
  std::lock_guard lock(paramsMu_);
  return extraTarskParams_;
}

base::Result<std::unique_ptr<CommanderProcessor>> NewCommanderProcessor(
    models::RunTaskInfo taskInfo, int timeout, std::map<std::string, std::string> annotations,
    std::string commanderName) {
  static std::once_flag installed;
  std::call_once(installed, InstallSubmissionLookup);
  return std::make_unique<CommanderProcessor>(taskInfo, timeout, std::move(annotations),
                                              std::move(commanderName));
}

}  // namespace morvex::commander
