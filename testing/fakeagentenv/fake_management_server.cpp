// Runs the test suite's fake management server (HTTPS on 127.0.0.1, with a certificate of
// a CA made for this run, and plain HTTP on the same port) and fake metadata service (HTTP
// on 127.0.0.1) until SIGINT or SIGTERM, and prints what the agent needs to use them: the
// server host, the CA file and the metadata address, as environment assignments. Every
// request is printed as it comes; heart-beats are answered with the next one in 60 s.
// The agent's start-up fetch gets one shell task; the task's reports are printed with
// their query and body. The notification web socket "/tarsk/notify_server" accepts the
// agent; once it connects it gets one kick, "kick_vm task run t-kick", and its reply is
// printed (the agent then fetches the task list with reason "kickoff").
//
//   fake_management_server [--dir DIR] [--env-file FILE] [--tasks N | --kicks N]
//                          [--state-config]
//
// With --tasks the start-up list holds N one-line tasks ("echo task K") in place of the
// greeting, without start reports, and only the finish reports' queries are printed (the
// task benchmark, scripts/bench_tasks.sh, counts them). With --kicks the connected agent
// gets N kicks "kick_vm task run t-kick-K" once the start-up task has finished, one after
// the other, each fetch answered with that one task ("echo kick K"), and for each the time
// from the kick to the task's finish report is printed as "kick to final report: K MS ms"
// (the kick benchmark, scripts/bench_kick.sh).
// With --state-config the state manager's list holds one configuration, applied every
// minute, whose template gathers the network and instance-detail inventory; its uploads are
// answered and its reports printed (the footprint benchmark's busy variant).
// DIR receives the CA file "ca.pem" (default: a new directory below TMPDIR or /tmp);
// FILE receives the assignments as "export NAME=value" lines once both services listen.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/base64.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace {

std::mutex printMu;

void Print(const std::string& line) {
  std::lock_guard lock(printMu);
  std::cout << line << std::endl;
}

int Usage() {
  std::cerr << "usage: fake_management_server [--dir DIR] [--env-file FILE] "
               "[--tasks N | --kicks N] [--state-config]\n";
  return 2;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << text)) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string ShellTask(const std::string& id, const std::string& script) {
  return R"({"task": {"taskID": ")" + id + R"(", "type": "RunShellScript", "commandId": "c-)" + id +
         R"(", "invokeVersion": 1, "timeOut": "60", "commandContent": ")" +
         morvex::base::Base64Encode(script) +
         R"("}, "output": {"logQuota": 12000, "sendStart": false}, "repeat": "Once"})";
}

// The start-up task list: the greeting, or `count` one-line tasks.
std::string StartupTaskList(int count) {
  std::string list = R"({"run": [)";
  if (count == 0) {
    list += ShellTask("t-hello", "echo \"hello from $(id -un) on $(uname -s)\"\n");
  }
  for (int k = 1; k <= count; ++k) {
    if (k > 1) list += ",";
    list += ShellTask("t-" + std::to_string(k), "echo task " + std::to_string(k) + "\n");
  }
  return list + "]}";
}

// The kicks of --kicks: each waits for the finish report of its task.
class KickClock {
 public:
  // The kick's task id; the clock starts.
  std::string Start(int k) {
    std::lock_guard lock(mu_);
    id_ = "t-kick-" + std::to_string(k);
    finished_ = false;
    start_ = std::chrono::steady_clock::now();
    return id_;
  }
  void Finished(const std::string& query) {
    std::lock_guard lock(mu_);
    if (query.find("taskId=t-hello&") != std::string::npos) {
      startedUp_ = true;
      cv_.notify_all();
    }
    if (id_.empty() || query.find("taskId=" + id_ + "&") == std::string::npos) return;
    end_ = std::chrono::steady_clock::now();
    finished_ = true;
    cv_.notify_all();
  }
  // Waits (30 s at most) for the start-up task's finish report: a kick while the start-up
  // fetch runs would not fetch.
  void WaitStartup() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return startedUp_; });
  }
  // Milliseconds from the kick to the finish report; -1 after 30 s without it.
  double Wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return finished_; })) return -1;
    return std::chrono::duration<double, std::milli>(end_ - start_).count();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string id_;
  bool finished_ = false;
  bool startedUp_ = false;
  std::chrono::steady_clock::time_point start_, end_;
};

// One configuration applied every minute: the network and instance-detail inventory.
void ServeStateConfiguration(morvex::server::FakeServer& server) {
  const std::string tmpl =
      R"({"FormatVersion":"1.0","States":[{"ResourceType":"VYQ:Inventory","Properties":)"
      R"({"Policy":{"VYQ:Network":{"Collection":"Enabled"},)"
      R"("VYQ:InstanceDetailedInformation":{"Collection":"Enabled"}}}}]})";
  std::string content;
  for (char c : tmpl) content += c == '"' ? std::string("\\\"") : std::string(1, c);
  server.SetReply(
      "POST", "/tarsk/api/instance/list_instance_state_configurations",
      morvex::server::Reply(
          200, R"({"errCode":"200","result":{"Changed":true,"Checkpoint":"2024-05-01T08:30:00Z",)"
               R"("StateConfigurations":[{"StateConfigurationId":"sc-inventory",)"
               R"("TemplateName":"inventory","TemplateVersion":"1",)"
               R"("ConfigureMode":"ApplyAndAutoCorrect","ScheduleType":"rate",)"
               R"("ScheduleExpression":"1 minutes"}]}})"));
  server.SetReply("POST", "/tarsk/api/instance/get_template",
                  morvex::server::Reply(200, R"({"errCode":"200","result":{"TemplateName":)"
                                             R"("inventory","TemplateVersion":"1","Content":")" +
                                                 content + R"("}})"));
  server.SetReply("POST", "/tarsk/api/instance/put_inventory",
                  morvex::server::Reply(200, R"({"errCode":"200"})"));
  server.SetHandler("POST", "/tarsk/api/instance/put_instance_state_report",
                    [](const morvex::server::RecordedRequest& r) {
                      Print("state report: " + r.body);
                      return morvex::server::Reply(200, R"({"errCode":"200"})");
                    });
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::string envFile;
  int taskCount = 0;
  int kicks = 0;
  bool stateConfig = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--dir" || arg == "--env-file") && i + 1 < argc) {
      (arg == "--dir" ? dir : envFile) = argv[++i];
    } else if (arg == "--tasks" && i + 1 < argc) {
      taskCount = std::atoi(argv[++i]);
      if (taskCount <= 0) return Usage();
    } else if (arg == "--state-config") {
      stateConfig = true;
    } else if (arg == "--kicks" && i + 1 < argc) {
      kicks = std::atoi(argv[++i]);
      if (kicks <= 0) return Usage();
    } else {
      return Usage();
    }
  }

  // The signals are taken by sigwait below; every thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string tmpl = base + "/fake_management_server.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string caPath = std::filesystem::absolute(dir + "/ca.pem").string();

  try {
    // One port for https and http: the agent's heart-beats start on http.
    morvex::server::FakeServer server({.alsoPlain = true});
    morvex::metadata::FakeMetadataService metadata;
    if (!WriteFile(caPath, server.CA().CertPem())) {
      std::cerr << "cannot write " << caPath << "\n";
      return 1;
    }

    auto logged = [](int status, std::string body = "") {
      return [status, body](const morvex::server::RecordedRequest& r) {
        Print("request: " + r.method + " " + r.target + " -> " + std::to_string(status));
        return morvex::server::Reply(status, body);
      };
    };
    server.SetHandler("", "/tarsk/api/connection_detect", logged(200, "ok"));
    server.SetHandler("POST", "/tarsk/api/metrics", logged(200));
    server.SetHandler("GET", "/tarsk/api/heart-beat", logged(200, R"({"nextInterval": 60000})"));
    const std::string startupList = StartupTaskList(taskCount);
    KickClock kickClock;
    server.SetHandler(
        "POST", "/tarsk/api/v1/task/list",
        [startupList, kicks](const morvex::server::RecordedRequest& r) {
          const bool startup = r.query.rfind("reason=startup", 0) == 0;
          // A kick's fetch names its task: with --kicks, that task is the list.
          const auto id = r.query.find("&taskId=t-kick-");
          if (kicks > 0 && !startup && id != std::string::npos) {
            std::string taskId = r.query.substr(id + 8, r.query.find('&', id + 1) - id - 8);
            return morvex::server::Reply(
                200, R"({"run": [)" + ShellTask(taskId, "echo kick " + taskId + "\n") + "]}");
          }
          Print("request: " + r.method + " " + r.target + " -> 200" +
                (startup ? " (the start-up tasks)" : " (empty)"));
          return morvex::server::Reply(200, startup ? startupList : R"({"run": []})");
        });
    for (const char* report :
         {"verified", "running", "finish", "timeout", "error", "invalid", "stopped"}) {
      server.SetHandler("POST", std::string("/tarsk/api/v1/task/") + report,
                        [taskCount, kicks, &kickClock](const morvex::server::RecordedRequest& r) {
                          if (kicks > 0) {
                            if (r.path == "/tarsk/api/v1/task/finish") kickClock.Finished(r.query);
                            return morvex::server::Reply(200, R"({"errorCode": "", "status": ""})");
                          }
                          Print("task report: " + r.path + "?" + r.query);
                          if (!r.body.empty() && taskCount == 0) Print("output:\n" + r.body);
                          return morvex::server::Reply(200, R"({"errorCode": "", "status": ""})");
                        });
    }
    if (stateConfig) ServeStateConfiguration(server);
    server.EnableWebSocket("/tarsk/notify_server");

    const std::string env = "export MORVEX_PELLON_SERVER_HOST=" + server.HostPort() + "\n" +
                            "export MORVEX_PELLON_CERT_PATH=" + caPath + "\n" +
                            "export MORVEX_PELLON_METADATA_ADDRESS=" + metadata.Address() + "\n";
    if (!envFile.empty() && !WriteFile(envFile, env)) {
      std::cerr << "cannot write " << envFile << "\n";
      return 1;
    }
    // The notification web socket: every connection is told, the first one gets the kick.
    std::jthread notify([&server, kicks, &kickClock](std::stop_token stop) {
      bool kicked = false;
      while (!stop.stop_requested()) {
        auto peer = server.WaitWebSocket(std::chrono::seconds(1));
        if (!peer) continue;
        Print("notification web socket: opened by " + peer->Request().HeaderValue("User-Agent"));
        if (kicked) continue;
        kicked = true;
        if (kicks > 0) kickClock.WaitStartup();
        for (int k = 1; k <= kicks && !stop.stop_requested(); ++k) {
          peer->Send("kick_vm task run " + kickClock.Start(k), /*binary=*/false);
          double ms = kickClock.Wait();
          Print("kick to final report: " + std::to_string(k) + " " +
                (ms < 0 ? std::string("none") : std::to_string(ms)) + " ms");
          (void)peer->Receive(std::chrono::milliseconds(1));  // the kick's reply
        }
        if (kicks > 0) continue;
        const std::string kick = "kick_vm task run t-kick";
        peer->Send(kick, /*binary=*/false);
        Print("kick: " + kick);
        if (auto reply = peer->Receive(std::chrono::seconds(10))) Print("kick reply: " + *reply);
      }
    });
    Print("Fake management server: " + server.URL() + " (CA " + caPath + ")");
    Print("Fake metadata service: " + metadata.URL(""));
    Print("Run the agent against them with:\n" + env + "Stop with Ctrl-C.");

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    Print("Stopped by signal " + std::to_string(sig));
  } catch (const std::exception& e) {
    std::cerr << "fake_management_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
