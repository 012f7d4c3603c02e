// Output of a commander task: pieces of 64 KiB sent as WriteSubmissionOutput calls over the
// central socket into a running submission whose writer is a task's output buffer (the ring
// buffer's pipe), against the same pieces written into such a buffer directly. Compare the
// times of the two forms of one size; "peak_MiB" is this process's peak resident size after
// the run (service, client and buffers together), which must not grow with the output.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/taskengine/commander/commander.h"
#include "agent/taskengine/outputbuffer/outputbuffer.h"
#include "base/fd.h"
#include "common/log/log.h"
#include "interprocess/commander/server/server.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/messagebus/server/server.h"
#include "interprocess/protos/commander.grpc.pb.h"

namespace morvex::commander {
namespace {

constexpr size_t kPiece = 64 << 10;
constexpr char kSubmission[] = "t-bench_0123abcd";

class Discard final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view) override { return {}; }
};

double PeakMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The agent's service on the central endpoint of a private TMPDIR, and a client of it.
struct Agent {
  Agent() {
    std::string dir = (std::filesystem::temp_directory_path() / "cmdtask_bench.XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    ::setenv("TMPDIR", dir.c_str(), 1);
    log::GetLogger().SetOutput(std::make_shared<Discard>());
    InstallSubmissionLookup();
    auto endpoint = messagebus::buses::GetCentralEndpoint(true);
    server = messagebus::server::ListenAndServe(log::GetLogger(), "unix", endpoint.GetPath(),
                                                nullptr, {server::RegisterPellonAgentServer})
                 .value();
    auto channel = messagebus::client::ConnectWithTimeout(
                       log::GetLogger(), "unix", endpoint.GetPath(), std::chrono::seconds(10))
                       .value();
    stub = ::commander::PellonAgent::NewStub(channel);
  }
  std::shared_ptr<messagebus::server::Server> server;
  std::unique_ptr<::commander::PellonAgent::Stub> stub;
};

Agent& GetAgent() {
  static Agent* agent = new Agent();
  return *agent;
}

// Arg: MiB of output.
void BM_ThroughWriteSubmissionOutput(benchmark::State& state) {
  Agent& agent = GetAgent();
  outputbuffer::OutputBuffer buffer;
  if (!buffer.Init(6000, 6000)) return state.SkipWithError("pipe");
  auto run = std::make_shared<RunningSubmission>(process::Output::Pipe(buffer), process::Output{});
  if (!EnterSubmission(kSubmission, run)) return state.SkipWithError("enter");
  ::commander::WriteSubmissionOutputReq req;
  req.set_submissionid(kSubmission);
  req.mutable_output()->set_output(std::string(kPiece, 'x'));
  const int64_t pieces = (state.range(0) << 20) / static_cast<int64_t>(kPiece);
  for (auto _ : state) {
    for (int64_t i = 0; i < pieces; ++i) {
      req.mutable_output()->set_index(static_cast<int32_t>(i));
      ::commander::WriteSubmissionOutputResp resp;
      grpc::ClientContext ctx;
      grpc::Status status = agent.stub->WriteSubmissionOutput(&ctx, req, &resp);
      if (!status.ok() || resp.status().statuscode() != 0) return state.SkipWithError("call");
    }
  }
  RemoveSubmission(kSubmission, run.get());
  run->End();
  (void)buffer.ReadAll();
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
  state.counters["dropped_MiB"] = static_cast<double>(buffer.Dropped()) / (1 << 20);
  state.counters["peak_MiB"] = PeakMiB();
  (void)buffer.Uninit();
}

void BM_DirectIntoTheBuffer(benchmark::State& state) {
  outputbuffer::OutputBuffer buffer;
  if (!buffer.Init(6000, 6000)) return state.SkipWithError("pipe");
  const std::string piece(kPiece, 'x');
  const int64_t pieces = (state.range(0) << 20) / static_cast<int64_t>(kPiece);
  for (auto _ : state) {
    for (int64_t i = 0; i < pieces; ++i) {
      if (!base::WriteAll(buffer.WriteEnd(), piece)) return state.SkipWithError("write");
    }
  }
  (void)buffer.ReadAll();
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
  state.counters["peak_MiB"] = PeakMiB();
  (void)buffer.Uninit();
}

BENCHMARK(BM_DirectIntoTheBuffer)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughWriteSubmissionOutput)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughWriteSubmissionOutput)
    ->Arg(1024)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvex::commander
