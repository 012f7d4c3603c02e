// The local IPC bus over real unix sockets in a per-test temporary directory.
#include <gmock/gmock.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/log/log.h"
#include "common/util/http_test_support.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/messagebus/grpclog/grpclog.h"
#include "interprocess/messagebus/server/server.h"
#include "interprocess/protos/commander.grpc.pb.h"

namespace morvex::messagebus {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(EndpointTest, ParseAndString) {
  struct Case {
    std::string text;
    bool ok;
    std::string protocol, path;
  };
  const Case cases[] = {
      {"unix:///tmp/a.sock", true, "unix", "/tmp/a.sock"},
      {"unix://relative.sock", true, "unix", "relative.sock"},
      {"://x", true, "", "x"},
      {"tcp://", true, "tcp", ""},
      {"/tmp/a.sock", false, "", ""},
      {"a://b://c", false, "", ""},
      {"unix:/x", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    buses::Endpoint e("old", "/old");
    auto parsed = e.Parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(parsed.error().Message(), "unknown endpoint");
      EXPECT_EQ(e.String(), "old:///old");  // left as it was
      continue;
    }
    EXPECT_EQ(e.GetProtocol(), c.protocol);
    EXPECT_EQ(e.GetPath(), c.path);
    EXPECT_EQ(e.String(), c.text);
  }
}

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const fs::path base = fs::temp_directory_path();
    std::string pattern = (base / "bus_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    logger_.SetOutput(out_);
    logger_.SetLevel(log::Level::kDebug);
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::unsetenv("TMPDIR");
  }

  std::string Sock(const std::string& name = "bus.sock") const { return (dir_ / name).string(); }

  // Serves a Commander whose Ping answers status 0 "pong".
  base::Result<std::shared_ptr<server::Server>> Serve(const std::string& path) {
    return server::ListenAndServe(logger_, "unix", path, &errs_,
                                  {[](server::Registry& r) { r.Add(std::make_shared<Pong>()); }});
  }

  class Pong final : public ::commander::Commander::Service {
    grpc::Status Ping(grpc::ServerContext*, const ::commander::PingReq*,
                      ::commander::PingResp* resp) override {
      resp->mutable_status()->set_errmessage("pong");
      return grpc::Status::OK;
    }
  };

  static std::string PingOver(const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = ::commander::Commander::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ::commander::PingResp resp;
    grpc::Status status = stub->Ping(&ctx, ::commander::PingReq(), &resp);
    return status.ok() ? resp.status().errmessage() : "failed: " + status.error_message();
  }

  fs::path dir_;
  std::shared_ptr<util::testsupport::MemoryWriter> out_ =
      std::make_shared<util::testsupport::MemoryWriter>();
  log::Logger logger_;
  base::Chan<base::Error> errs_{4};
  std::shared_ptr<server::Server> server_;
};

TEST_F(BusTest, CentralEndpointFollowsTmpdir) {
  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::string path;
  };
  const Case cases[] = {
      {nullptr, "/tmp/morvex_pellon_service.sock"},
      {"", "/tmp/morvex_pellon_service.sock"},
      {"/var/tmp/", "/var/tmp/morvex_pellon_service.sock"},
      {"/var//tmp/./x/..", "/var/tmp/morvex_pellon_service.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    buses::Endpoint e = buses::GetCentralEndpoint(false);
    EXPECT_EQ(e.GetProtocol(), "unix");
    EXPECT_EQ(e.GetPath(), c.path);
  }
  ::unsetenv("TMPDIR");
  EXPECT_EQ(buses::GetCentralEndpoint(false).String(), "unix:///tmp/morvex_pellon_service.sock");
}

TEST_F(BusTest, OverWriteRemovesWhatIsThereAndOnlyThen) {
  std::string central = Sock("morvex_pellon_service.sock");
  std::ofstream(central) << "left over";
  EXPECT_EQ(buses::GetCentralEndpoint(false).GetPath(), central);
  EXPECT_TRUE(fs::exists(central));
  EXPECT_EQ(buses::GetCentralEndpoint(true).GetPath(), central);
  EXPECT_FALSE(fs::exists(central));

  // A link goes, not what it names; a directory with content cannot go, which is ignored.
  fs::create_symlink(Sock("target"), central);
  std::ofstream(Sock("target")) << "x";
  buses::GetCentralEndpoint(true);
  EXPECT_FALSE(fs::is_symlink(central));
  EXPECT_TRUE(fs::exists(Sock("target")));
  fs::create_directories(fs::path(central) / "inside");
  buses::GetCentralEndpoint(true);
  EXPECT_TRUE(fs::is_directory(fs::path(central) / "inside"));
}

TEST_F(BusTest, ServesOwnerOnlySocketAndClientsReachIt) {
  auto served = Serve(Sock());
  ASSERT_TRUE(served) << served.error().Message();
  server_ = *served;
  struct stat st {};
  ASSERT_EQ(::lstat(Sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(out_->Text(), HasSubstr("msg=\"Start ipc service on socket unix://" + Sock()));
  // Nothing of the temporary bind is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  auto channel = client::ConnectWithTimeout(logger_, "unix", Sock(), 10s);
  ASSERT_TRUE(channel) << channel.error().Message();
  EXPECT_EQ(PingOver(*channel), "pong");
  EXPECT_THAT(out_->Text(), HasSubstr("Connect to " + Sock()));
  EXPECT_THAT(out_->Text(), HasSubstr("Dial success."));
  EXPECT_THAT(out_->Text(), Not(HasSubstr("Failed to dial")));

  // Many connections at once, each its own.
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 8; ++i) {
    auto c = client::ConnectWithTimeout(logger_, "unix", Sock(), 10s);
    ASSERT_TRUE(c);
    channels.push_back(*c);
  }
  for (auto& c : channels) EXPECT_EQ(PingOver(c), "pong");
}

TEST_F(BusTest, ListenFailuresAreLoggedAndReturned) {
  std::ofstream(Sock("occupied.sock")) << "x";
  auto first = Serve(Sock());
  ASSERT_TRUE(first);
  server_ = *first;
  struct Case {
    std::string name, path, protocol;
  };
  const Case cases[] = {
      {"missing directory", (dir_ / "missing" / "bus.sock").string(), "unix"},
      {"regular file there", Sock("occupied.sock"), "unix"},
      {"live socket there", Sock(), "unix"},
      {"not a unix endpoint", Sock("tcp.sock"), "tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_->Clear();
    auto served = server::ListenAndServe(logger_, c.protocol, c.path, nullptr, {});
    ASSERT_FALSE(served);
    EXPECT_THAT(out_->Text(), HasSubstr("Failed to listen on specified endpoint"));
    EXPECT_THAT(out_->Text(), HasSubstr("endpoint=\"{" + c.protocol + " " + c.path + "}\""));
    EXPECT_THAT(out_->Text(), HasSubstr(served.error().Message()));
  }
  // The first server still answers, the file is untouched, and no temporary is left.
  auto channel = client::ConnectWithTimeout(logger_, "unix", Sock(), 10s);
  ASSERT_TRUE(channel);
  EXPECT_EQ(PingOver(*channel), "pong");
  std::ifstream occupied(Sock("occupied.sock"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(occupied), {}), "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(BusTest, ClientWithoutServerFailsAtItsTimeOut) {
  auto start = std::chrono::steady_clock::now();
  auto channel = client::ConnectWithTimeout(logger_, "unix", Sock(), 500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(channel);
  EXPECT_TRUE(channel.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_GE(took, 500ms);
  std::string text = out_->Text();
  auto connectAt = text.find("Connect to " + Sock());
  auto retryAt = text.find("Failed to dial, will retry");
  auto againAt = text.find("Failed to dial again");
  ASSERT_NE(connectAt, std::string::npos) << text;
  ASSERT_NE(retryAt, std::string::npos) << text;
  ASSERT_NE(againAt, std::string::npos) << text;
  EXPECT_LT(connectAt, retryAt);
  EXPECT_LT(retryAt, againAt);
  EXPECT_THAT(text, HasSubstr("level=error msg=\"Failed to dial again\""));

  // A server that appears within the time-out is found.
  std::jthread late([&] {
    std::this_thread::sleep_for(200ms);
    auto served = Serve(Sock());
    if (served) server_ = *served;
  });
  auto found = client::ConnectWithTimeout(logger_, "unix", Sock(), 20s);
  late.join();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(PingOver(*found), "pong");
}

TEST_F(BusTest, OtherProtocolsFailAtOnceAndLogNothing) {
  for (const std::string protocol : {"tcp", "", "UNIX"}) {
    auto channel = client::ConnectWithTimeout(logger_, protocol, Sock(), 10s);
    ASSERT_FALSE(channel);
    EXPECT_TRUE(channel.error().Is(client::ErrUnsupportedEndpointProtocol()));
    EXPECT_EQ(channel.error().Message(), "Unsupported endpoint protocol");
  }
  EXPECT_EQ(out_->Text(), "");
}

// Binds a plain socket at path (no one accepts on it).
base::UniqueFd BindAt(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.Get(), 4), 0);
  return fd;
}

TEST_F(BusTest, UntrustedPeersAreRefusedBeforeAnyDial) {
  passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and a user nobody";
  base::UniqueFd theirs = BindAt(Sock("theirs.sock"));
  ASSERT_EQ(::chown(Sock("theirs.sock").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::ofstream(Sock("file.sock")) << "x";
  fs::create_symlink(Sock("theirs.sock"), Sock("link.sock"));
  for (const std::string name : {"theirs.sock", "file.sock", "link.sock"}) {
    SCOPED_TRACE(name);
    auto start = std::chrono::steady_clock::now();
    auto channel = client::ConnectWithTimeout(logger_, "unix", Sock(name), 30s);
    ASSERT_FALSE(channel);
    EXPECT_TRUE(channel.error().Is(client::ErrUntrustedEndpoint()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

TEST_F(BusTest, OtherUsersCannotConnect) {
  passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and a user nobody";
  // The directory is open to all, so only the socket's own mode keeps them out.
  fs::permissions(dir_, fs::perms::all);
  auto served = Serve(Sock());
  ASSERT_TRUE(served);
  server_ = *served;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, Sock().c_str(), sizeof addr.sun_path - 1);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::_exit(rc == 0 ? 0 : errno == EACCES ? 13 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 13);  // EACCES
}

TEST_F(BusTest, LibraryLogLinesReachTheProcessLogger) {
  auto out = std::make_shared<util::testsupport::MemoryWriter>();
  log::GetLogger().SetOutput(out);
  grpclog::RouteLibraryLogs();
  gpr_log(GPR_ERROR, "library says %d", 42);
  EXPECT_THAT(out->Text(), HasSubstr("level=error msg=\"library says 42\""));
  EXPECT_THAT(out->Text(), HasSubstr("logger=grpc"));
  GOOGLE_LOG(WARNING) << "runtime says " << 7;
  EXPECT_THAT(out->Text(), HasSubstr("level=warning msg=\"runtime says 7\""));
  EXPECT_THAT(out->Text(), HasSubstr("logger=protobuf"));
}

}  // namespace
}  // namespace morvex::messagebus
