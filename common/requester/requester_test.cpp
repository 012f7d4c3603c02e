#include "common/requester/requester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/settings.h"
#include "testing/server/fake_server.h"

namespace morvex::requester {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MemoryWriter final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding every given text.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> texts) const {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      bool all = true;
      for (auto t : texts) all = all && line.find(t) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger of its own that writes into memory.
struct CapturedLog {
  CapturedLog() { logger.SetOutput(writer); }
  std::shared_ptr<MemoryWriter> writer = std::make_shared<MemoryWriter>();
  log::Logger logger;
};

// A domain provider that answers from a script: each call takes the next answer, the last
// one repeating.
class ScriptedDomainProvider final : public APIServerProvider {
 public:
  ScriptedDomainProvider(std::string name, std::vector<base::Result<std::string>> answers,
                         HttpHeaders headers = {})
      : name_(std::move(name)), answers_(answers.begin(), answers.end()), headers_(headers) {}

  ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger&) override { return {headers_, {}}; }
  std::string Name() override { return name_; }
  base::Result<std::string> ServerDomain(const log::FieldLogger&) override {
    std::lock_guard lock(mu_);
    ++calls_;
    base::Result<std::string> answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Script(std::vector<base::Result<std::string>> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::deque<base::Result<std::string>> answers_;
  HttpHeaders headers_;
  int calls_ = 0;
};

class FixedRegionProvider final : public RegionIdProvider {
 public:
  FixedRegionProvider(std::string name, base::Result<std::string> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string Name() override { return name_; }
  base::Result<std::string> RegionId(const log::FieldLogger&) override {
    ++calls;
    return answer_;
  }
  std::atomic<int> calls{0};

 private:
  std::string name_;
  base::Result<std::string> answer_;
};

class FixedCAProvider final : public CACertificateProvider {
 public:
  FixedCAProvider(std::string name, base::Result<std::string> pem)
      : name_(std::move(name)), pem_(std::move(pem)) {}
  base::Result<std::string> CACertificate(const log::FieldLogger&, bool refresh) override {
    ++calls;
    if (refresh) ++refreshCalls;
    return pem_;
  }
  std::string Name() override { return name_; }
  std::atomic<int> calls{0};
  std::atomic<int> refreshCalls{0};

 private:
  std::string name_;
  base::Result<std::string> pem_;
};

base::Result<std::string> NotProvided() { return base::Fail(ErrNotProvided()); }
base::Result<std::string> Broken(const char* text) { return base::Fail(base::Error(text)); }

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
  CapturedLog log_;
};

TEST_F(SelectionTest, NoProviderAnswersThenSelectionRunsAgain) {
  auto a = std::make_shared<ScriptedDomainProvider>("A", std::vector{NotProvided()});
  auto b = std::make_shared<ScriptedDomainProvider>("B", std::vector{Broken("boom")});
  SetAPIServerProviders({a, b});

  auto domain = GetServerDomain(log_.logger);
  ASSERT_FALSE(domain);
  EXPECT_TRUE(domain.error().Is(ErrNotProvided()));
  auto lines = log_.writer->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("Start selection procedure for API server provider"));
  EXPECT_THAT(lines[1], HasSubstr("Failed to get API server domain from A"));
  EXPECT_THAT(lines[1], HasSubstr("error=\"not provided\""));
  EXPECT_THAT(lines[1], HasSubstr("level=error"));
  EXPECT_THAT(lines[2], HasSubstr("Failed to get API server domain from B"));
  EXPECT_THAT(lines[2], HasSubstr("error=boom"));
  EXPECT_THAT(lines[3], HasSubstr("No API server provider is selected"));

  EXPECT_FALSE(GetServerDomain(log_.logger));
  EXPECT_EQ(a->Calls(), 2);
  EXPECT_EQ(b->Calls(), 2);
  EXPECT_EQ(log_.writer->Matching({"Start selection procedure"}).size(), 2u);
}

TEST_F(SelectionTest, ChainSkipsFailuresInOrderAndKeepsTheSelectedProvider) {
  auto a = std::make_shared<ScriptedDomainProvider>("A", std::vector{NotProvided()});
  auto b = std::make_shared<ScriptedDomainProvider>("B", std::vector{Broken("boom")});
  auto c = std::make_shared<ScriptedDomainProvider>(
      "C", std::vector<base::Result<std::string>>{std::string("c.example")},
      HttpHeaders{{"X-From", "C"}});
  auto d = std::make_shared<ScriptedDomainProvider>(
      "D", std::vector<base::Result<std::string>>{std::string("d.example")});
  SetAPIServerProviders({a, b, c, d});

  for (int i = 0; i < 3; ++i) {
    auto domain = GetServerDomain(log_.logger);
    ASSERT_TRUE(domain) << domain.error().Message();
    EXPECT_EQ(*domain, "c.example");
  }
  EXPECT_EQ(a->Calls(), 1);
  EXPECT_EQ(b->Calls(), 1);
  EXPECT_EQ(c->Calls(), 3);
  EXPECT_EQ(d->Calls(), 0);
  EXPECT_EQ(
      log_.writer->Matching({"Selected C for API server domain and extra HTTP headers needed"})
          .size(),
      1u);
  auto headers = GetExtraHTTPHeaders(log_.logger);
  EXPECT_FALSE(headers.err);
  EXPECT_EQ(headers.headers.at("X-From"), "C");
}

TEST_F(SelectionTest, SelectedProviderAskedAgainThenSelectionRestartsFromTheHead) {
  auto a = std::make_shared<ScriptedDomainProvider>("A", std::vector{NotProvided()});
  auto c = std::make_shared<ScriptedDomainProvider>(
      "C", std::vector<base::Result<std::string>>{std::string("c.example")});
  SetAPIServerProviders({a, c});
  ASSERT_EQ(GetServerDomain(log_.logger).value(), "c.example");

  // Fails once: the second ask, under the exclusive lock, answers; no new selection.
  c->Script({Broken("flaky"), std::string("c2.example")});
  EXPECT_EQ(GetServerDomain(log_.logger).value(), "c2.example");
  EXPECT_EQ(
      log_.writer->Matching({"Previously selected API server provider C does not work"}).size(),
      1u);
  EXPECT_EQ(log_.writer->Matching({"Start selection procedure"}).size(), 1u);

  // Stops working: the selection starts again at the head, and A answers now.
  c->Script({Broken("gone")});
  a->Script({std::string("a.example")});
  EXPECT_EQ(GetServerDomain(log_.logger).value(), "a.example");
  EXPECT_EQ(log_.writer
                ->Matching({"Newly selected API server provider C does not work for server "
                            "domain yet",
                            "error=gone", "level=warning"})
                .size(),
            1u);
  EXPECT_EQ(log_.writer->Matching({"Start selection procedure"}).size(), 2u);
  EXPECT_EQ(log_.writer->Matching({"Selected A for API server domain"}).size(), 1u);
  EXPECT_EQ(GetServerDomain(log_.logger).value(), "a.example");
}

TEST_F(SelectionTest, FailedReselectionKeepsThePreviousSelection) {
  auto c = std::make_shared<ScriptedDomainProvider>(
      "C", std::vector<base::Result<std::string>>{std::string("c.example")},
      HttpHeaders{{"X-From", "C"}});
  SetAPIServerProviders({c});
  ASSERT_TRUE(GetServerDomain(log_.logger));
  c->Script({Broken("down")});
  EXPECT_FALSE(GetServerDomain(log_.logger));
  EXPECT_EQ(GetExtraHTTPHeaders(log_.logger).headers.at("X-From"), "C");
  c->Script({std::string("back.example")});
  EXPECT_EQ(GetServerDomain(log_.logger).value(), "back.example");
}

TEST_F(SelectionTest, EmptyDomainIsAnAnswer) {
  auto a = std::make_shared<ScriptedDomainProvider>(
      "A", std::vector<base::Result<std::string>>{std::string()});
  SetAPIServerProviders({a});
  auto domain = GetServerDomain(log_.logger);
  ASSERT_TRUE(domain);
  EXPECT_EQ(*domain, "");
}

TEST_F(SelectionTest, ExtraHeadersBeforeSelectionAreNotProvidedWithoutLogging) {
  auto a = std::make_shared<ScriptedDomainProvider>(
      "A", std::vector<base::Result<std::string>>{std::string("a")}, HttpHeaders{{"X", "1"}});
  SetAPIServerProviders({a});
  auto headers = GetExtraHTTPHeaders(log_.logger);
  ASSERT_TRUE(headers.err);
  EXPECT_TRUE(headers.err->Is(ErrNotProvided()));
  EXPECT_TRUE(headers.headers.empty());
  EXPECT_EQ(a->Calls(), 0);
  EXPECT_TRUE(log_.writer->Lines().empty());
}

TEST_F(SelectionTest, ConcurrentCallersSeeOneSelection) {
  auto a = std::make_shared<ScriptedDomainProvider>("A", std::vector{NotProvided()});
  auto c = std::make_shared<ScriptedDomainProvider>(
      "C", std::vector<base::Result<std::string>>{std::string("c.example")});
  SetAPIServerProviders({a, c});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        if (GetServerDomain(log_.logger).value_or("") == "c.example") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_EQ(log_.writer->Matching({"Start selection procedure"}).size(), 1u);
  EXPECT_EQ(a->Calls(), 1);
}

TEST_F(SelectionTest, RegionIdCases) {
  auto broken = std::make_shared<FixedRegionProvider>("Broken", Broken("no file"));
  auto invalid = std::make_shared<FixedRegionProvider>("Invalid", std::string("cn.evil/../x"));
  auto good = std::make_shared<FixedRegionProvider>("Good", std::string("cn-hangzhou"));
  auto never = std::make_shared<FixedRegionProvider>("Never", std::string("us-west-1"));
  SetRegionIdProviders({broken, invalid, good, never});

  EXPECT_EQ(PeekRegionId(), "");
  EXPECT_EQ(good->calls.load(), 0);
  EXPECT_EQ(GetRegionId(log_.logger).value(), "cn-hangzhou");
  EXPECT_EQ(GetRegionId(log_.logger).value(), "cn-hangzhou");
  EXPECT_EQ(PeekRegionId(), "cn-hangzhou");
  EXPECT_EQ(good->calls.load(), 1);
  EXPECT_EQ(never->calls.load(), 0);
  EXPECT_EQ(log_.writer->Matching({"Failed to get region ID from Broken", "no file"}).size(), 1u);
  EXPECT_EQ(
      log_.writer->Matching({"Failed to get region ID from Invalid", "invalid region id"}).size(),
      1u);

  SetRegionId("bad id");
  EXPECT_EQ(PeekRegionId(), "cn-hangzhou");
  SetRegionId("eu-central_1");
  EXPECT_EQ(PeekRegionId(), "eu-central_1");
}

TEST_F(SelectionTest, ARegionIdHasALengthLimitAndItsErrorCutsTheValue) {
  EXPECT_TRUE(settings::IsValidRegionId(std::string(63, 'a')));
  EXPECT_FALSE(settings::IsValidRegionId(std::string(64, 'a')));
  // A server's reply of megabytes must not become a megabyte error or log line.
  const std::string huge(1 << 20, 'a');
  SetRegionIdProviders({std::make_shared<FixedRegionProvider>("Huge", huge)});
  auto got = GetRegionId(log_.logger);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("invalid region id"));
  EXPECT_LT(got.error().Message().size(), 200u);
  for (const auto& line : log_.writer->Lines()) EXPECT_LT(line.size(), 1024u);
  EXPECT_EQ(PeekRegionId(), "");
}

TEST_F(SelectionTest, RegionIdAllFailingGivesTheLastErrorAndEmptyAnswersAreNotCached) {
  SetRegionIdProviders({});
  auto none = GetRegionId(log_.logger);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  auto first = std::make_shared<FixedRegionProvider>("First", Broken("first"));
  auto last = std::make_shared<FixedRegionProvider>("Last", Broken("last"));
  SetRegionIdProviders({first, last});
  auto failed = GetRegionId(log_.logger);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "last");

  auto empty = std::make_shared<FixedRegionProvider>("Empty", std::string());
  SetRegionIdProviders({empty});
  EXPECT_EQ(GetRegionId(log_.logger).value(), "");
  EXPECT_EQ(GetRegionId(log_.logger).value(), "");
  EXPECT_EQ(empty->calls.load(), 2);
}

// ---- root certificates ----

class RootCATest : public SelectionTest {
 protected:
  server::TestCA ca1_{"root test CA 1"};
  server::TestCA ca2_{"root test CA 2"};
};

TEST_F(RootCATest, DecidedOnceFromTheFirstAnsweringProvider) {
  auto broken = std::make_shared<FixedCAProvider>("Broken", Broken("unreadable"));
  auto p1 = std::make_shared<FixedCAProvider>("P1", ca1_.CertPem());
  auto p2 = std::make_shared<FixedCAProvider>("P2", ca2_.CertPem());
  SetRootCAProviders({broken, p1, p2});

  CertPoolPtr pool = GetRootCAs(log_.logger);
  ASSERT_TRUE(pool);
  auto system = CertPool::SystemRoots();
  ASSERT_TRUE(system) << system.error().Message();
  EXPECT_EQ(pool->Size(), system->Size() + 1);
  EXPECT_THAT(pool->PEM(), HasSubstr(ca1_.CertPem()));
  EXPECT_EQ(GetRootCAs(log_.logger), pool);
  EXPECT_EQ(p1->calls.load(), 1);
  EXPECT_EQ(p1->refreshCalls.load(), 1);
  EXPECT_EQ(p2->calls.load(), 0);
  EXPECT_EQ(log_.writer
                ->Matching({"Failed to get preferred Root CA certificate from Broken",
                            "action=GetRootCAs"})
                .size(),
            1u);
  EXPECT_EQ(log_.writer->Matching({"Selected P1 for preferred Root CA certificate"}).size(), 1u);
}

TEST_F(RootCATest, AllFailingGivesSystemRootsOnceAndForAll) {
  auto b1 = std::make_shared<FixedCAProvider>("B1", NotProvided());
  auto b2 = std::make_shared<FixedCAProvider>("B2", Broken("bad"));
  SetRootCAProviders({b1, b2});
  EXPECT_EQ(GetRootCAs(log_.logger), nullptr);
  EXPECT_EQ(GetRootCAs(log_.logger), nullptr);
  EXPECT_EQ(b1->calls.load() + b2->calls.load(), 2);
  EXPECT_EQ(log_.writer->Matching({"Failed to get preferred Root CA certificate from"}).size(), 2u);
  EXPECT_EQ(
      log_.writer
          ->Matching({"No preferred Root CA certificate is provided. Only system CAs would be "
                      "certified.",
                      "level=warning"})
          .size(),
      1u);
}

TEST_F(RootCATest, AccumulateHandsOutGrowingPools) {
  auto p1 = std::make_shared<FixedCAProvider>("P1", ca1_.CertPem());
  auto none = std::make_shared<FixedCAProvider>("None", NotProvided());
  auto p2 = std::make_shared<FixedCAProvider>(
      "P2", ca2_.CertPem() + "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  SetRootCAProviders({p1, none, p2});

  std::vector<size_t> sizes;
  std::vector<CertPoolPtr> pools;
  AccumulateRootCAs(log_.logger, [&](CertPoolPtr pool) {
    pools.push_back(pool);
    sizes.push_back(pool ? pool->Size() : 0);
    return true;
  });
  ASSERT_EQ(pools.size(), 2u);
  ASSERT_TRUE(pools[0] && pools[1]);
  EXPECT_EQ(sizes[1], sizes[0] + 1);
  EXPECT_THAT(pools[0]->PEM(), ::testing::Not(HasSubstr(ca2_.CertPem())));
  EXPECT_THAT(pools[1]->PEM(), HasSubstr(ca1_.CertPem()));
  EXPECT_THAT(pools[1]->PEM(), HasSubstr(ca2_.CertPem()));

  // A consumer that stops after the first pool ends the walk there.
  int seen = 0;
  AccumulateRootCAs(log_.logger, [&](CertPoolPtr) {
    ++seen;
    return false;
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(p2->calls.load(), 1);

  // No answering provider: one empty answer.
  SetRootCAProviders({none});
  std::vector<CertPoolPtr> empty;
  AccumulateRootCAs(log_.logger, [&](CertPoolPtr pool) {
    empty.push_back(pool);
    return true;
  });
  EXPECT_THAT(empty, ElementsAre(nullptr));
}

TEST_F(RootCATest, RefreshReplacesTheTransportRootsAndTheDecidedPool) {
  auto p1 = std::make_shared<FixedCAProvider>("P1", ca1_.CertPem());
  SetRootCAProviders({p1});
  auto transport = GetHTTPTransport(log_.logger);
  ASSERT_TRUE(transport->GetTLSConfig().roots);
  EXPECT_EQ(GetHTTPTransport(log_.logger), transport);

  auto pool = std::make_shared<CertPool>();
  pool->AppendCertsFromPEM(ca2_.CertPem());
  RefreshHTTPCas(log_.logger, pool);
  EXPECT_EQ(transport->GetTLSConfig().roots, pool);
  EXPECT_EQ(GetRootCAs(log_.logger), pool);
  EXPECT_EQ(p1->calls.load(), 1);
}

TEST(CertPoolTest, AppendSkipsBrokenBlocksAndDuplicates) {
  server::TestCA a("pool A");
  server::TestCA b("pool B");
  CertPool pool;
  std::string pem = "junk\n" + a.CertPem() +
                    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + b.CertPem() +
                    a.CertPem() + "-----BEGIN CERTIFICATE-----\nunterminated";
  EXPECT_EQ(pool.AppendCertsFromPEM(pem), 2u);
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(pool.AppendCertsFromPEM(b.CertPem()), 0u);
  EXPECT_EQ(pool.PEM(), a.CertPem() + b.CertPem());
}

}  // namespace
}  // namespace morvex::requester
