#include "agent/inventory/gatherers/application/application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agent/inventory/gatherers/application/markedfields.h"
#include "base/executil.h"
#include "common/util/jsonutil/jsonutil.h"
#include "testing/doubles/doubles.h"

namespace morvex::inventory::gatherers::application {
namespace {

using model::ApplicationData;

const MarkerPair& M() {
  static MarkerPair m = *Markers();
  return m;
}
std::string Mk(const std::string& v) { return M().startMarker + v + M().endMarker; }

// One template record of the given keys and values, as a package manager prints it.
std::string Record(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out = "{";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += "\"" + rows[i].first + "\":\"" + Mk(rows[i].second) + "\"";
  }
  return out + "},";
}
std::string Package(const std::string& name, const std::string& extra = "") {
  return Record({{"Name", name},
                 {"Publisher", "Team <team@example.org>"},
                 {"Version", "1.0-1"},
                 {"ApplicationType", "utils"},
                 {"Architecture", "amd64"},
                 {"Url", "https://example.org"},
                 {"Summary", "a package" + extra},
                 {"PackageId", name + "_1.0-1_amd64.deb"}});
}
std::string Packages(int n, const std::string& prefix = "pkg") {
  std::string out;
  for (int i = 0; i < n; ++i) out += Package(prefix + std::to_string(i));
  return out;
}
std::string SnapList(int n) {
  std::string out = "Name  Version  Rev  Tracking  Publisher  Notes\n";
  for (int i = 0; i < n; ++i) {
    out += "snap" + std::to_string(i) + "  2.0  11  latest/stable  canonical*  -\n";
  }
  return out;
}

TEST(ApplicationFormatsTest, ByteForByte) {
  EXPECT_EQ(*dpkgQueryFormat(),
            "-f={\"Name\":\"" + Mk("${Package}") + "\",\"Publisher\":\"" + Mk("${Maintainer}") +
                "\",\"Version\":\"" + Mk("${Version}") + "\",\"ApplicationType\":\"" +
                Mk("${Section}") + "\",\"Architecture\":\"" + Mk("${Architecture}") +
                "\",\"Url\":\"" + Mk("${Homepage}") + "\",\"Summary\":\"" + Mk("${Description}") +
                "\",\"PackageId\":\"" + Mk("${Package}_${Version}_${Architecture}.deb") + "\"},");
  EXPECT_EQ(*rpmQueryFormat(),
            "\\{\"Name\":\"" + Mk("%{NAME}") + "\",\"Publisher\":\"" + Mk("%{VENDOR}") +
                "\",\"Version\":\"" + Mk("%{VERSION}") + "\",\"Release\":\"" + Mk("%{RELEASE}") +
                "\",\"Epoch\":\"" + Mk("%{EPOCH}") + "\",\"InstalledTime\":\"" +
                Mk("%{INSTALLTIME}") + "\",\"ApplicationType\":\"" + Mk("%{GROUP}") +
                "\",\"Architecture\":\"" + Mk("%{ARCH}") + "\",\"Url\":\"" + Mk("%{URL}") +
                "\",\"Summary\":\"" + Mk("%{Summary}") + "\",\"PackageId\":\"" +
                Mk("%{SourceRPM}") + "\"\\},");
}

TEST(ApplicationDecodeTest, EdgeCases) {
  const std::string longQuote = std::string(99, 'a') + "\"tail";
  const std::string longUtf8 = std::string(99, 'a') + "\xc3\xa9tail";  // é across the cut
  struct Case {
    std::string name;
    std::string text;
    std::map<std::string, std::string> want;  // JSON key -> value; "-" means absent
  } cases[] = {
      {"rpm epoch none, no colon",
       Record({{"Name", "bash"},
               {"Epoch", "(none)"},
               {"PackageId", "bash-4.2.46-34.el7.src.rpm"},
               {"InstalledTime", "86400"}}),
       {{"Epoch", "-"}, {"InstalledTime", "1970-01-02T00:00:00Z"}}},
      {"rpm epoch none, colon",
       Record({{"Name", "x"}, {"Epoch", "(none)"}, {"PackageId", "a-b-c:d"}}),
       {{"Epoch", "b"}}},
      {"rpm epoch none, colon, one hyphen",
       Record({{"Name", "x"}, {"Epoch", "(none)"}, {"PackageId", "a-bc:d"}}),
       {{"Epoch", "bc"}}},
      {"rpm epoch none, colon, no hyphen",
       Record({{"Name", "x"}, {"Epoch", "(none)"}, {"PackageId", "abc:d"}}),
       {{"Epoch", "-"}}},
      {"rpm epoch kept", Record({{"Name", "x"}, {"Epoch", "2"}}), {{"Epoch", "2"}}},
      {"time not a number",
       Record({{"Name", "x"}, {"InstalledTime", "soon"}}),
       {{"InstalledTime", "soon"}}},
      {"architecture",
       Record({{"Name", "x"}, {"Architecture", "  AMD64 "}}),
       {{"Architecture", "x86_64"}}},
      {"architecture 386",
       Record({{"Name", "x"}, {"Architecture", "386"}}),
       {{"Architecture", "i386"}}},
      {"first line only",
       Record({{"Name", "x"}, {"Summary", "one\ntwo\nthree"}}),
       {{"Summary", "one"}}},
      {"quotes and tabs",
       Record({{"Name", "x"}, {"Summary", "say \"hi\"\t\\ now"}}),
       {{"Summary", "say \"hi\"\t\\ now"}}},
      {"cut at 100 bytes",
       Record({{"Name", "x"}, {"Summary", std::string(150, 'b')}}),
       {{"Summary", std::string(100, 'b')}}},
      {"long text ending in a quote",
       Record({{"Name", "x"}, {"Summary", longQuote}}),
       {{"Summary", std::string(99, 'a')}}},
      {"long text ending in UTF-8",
       Record({{"Name", "x"}, {"Summary", longUtf8}}),
       {{"Summary", std::string(99, 'a')}}},
      {"no trailing comma",
       [] {
         std::string r = Record({{"Name", "x"}});
         r.pop_back();
         return "  " + r + "\n";
       }(),
       {{"Name", "x"}}},
      {"url key", Record({{"Name", "x"}, {"Url", "https://u"}}), {{"URL", "https://u"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = convertToApplicationData(c.text);
    ASSERT_TRUE(data) << data.error().Message();
    ASSERT_EQ(data->size(), 1u);
    jsonutil::Value v = jsonutil::ToValue((*data)[0]);
    for (const auto& [key, want] : c.want) {
      const jsonutil::Value* got = nullptr;
      for (const auto& [k, member] : v.members) {
        if (k == key) got = &member;
      }
      if (want == "-") {
        EXPECT_EQ(got, nullptr) << key;
      } else {
        ASSERT_NE(got, nullptr) << key;
        EXPECT_EQ(got->text, want) << key;
      }
    }
  }
}

TEST(ApplicationDecodeTest, Failures) {
  EXPECT_TRUE(convertToApplicationData(""));  // "[]"
  auto open = convertToApplicationData("{\"Name\":\"" + M().startMarker + "x\"},");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "Found startMarker without endMarker!");
  EXPECT_FALSE(convertToApplicationData("{\"Name\":1},"));
  EXPECT_FALSE(convertToApplicationData("garbage"));
}

TEST(ApplicationSnapTest, Parse) {
  EXPECT_EQ(parseSnapOutput("Name  Version  Rev  Tracking  Publisher  Notes\n"), "");
  auto two = convertToApplicationData(parseSnapOutput(SnapList(2)));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].Name, "snap1");
  EXPECT_EQ((*two)[1].Version, "2.0");
  EXPECT_EQ((*two)[1].Publisher, "canonical*");
  EXPECT_EQ((*two)[1].ApplicationType, "admin");
  EXPECT_EQ((*two)[1].Architecture, "");
  // A short line stops the parse; the snaps before it stay.
  std::string broken = SnapList(1) + "short line\n" + "late 1 2 3 4 5\n";
  auto one = convertToApplicationData(parseSnapOutput(broken));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Name, "snap0");
  // What follows the last line feed is skipped.
  auto last = convertToApplicationData(parseSnapOutput(SnapList(1) + "tail 1 2 3 4 5"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 1u);
}

class ApplicationCollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = doubles::ToolDoubles::Create();
    ASSERT_TRUE(d);
    tools_ = std::move(*d);
  }
  void TearDown() override { SetCommandTimeLimitForTest(kCommandTimeLimit); }
  std::unique_ptr<doubles::ToolDoubles> tools_;
};

TEST_F(ApplicationCollectTest, LimitsAndSnaps) {
  struct Case {
    std::string name;
    std::string dpkg;  // empty: dpkg-query fails
    std::string rpm;
    std::string snap;  // empty: snap absent
    std::optional<std::size_t> want;
    std::size_t snaps = 0;
  } cases[] = {
      {"rpm 1000", "", Packages(1000), "", 1000},
      {"rpm 1001", "", Packages(1001), "", 0},
      {"dpkg with snapd and snaps", Packages(3) + Package("SnapD"), "", SnapList(2), 6, 2},
      {"990 packages and 20 snaps", Packages(989) + Package("snapd"), "", SnapList(20), 0},
      {"snap failing", Packages(2) + Package("snapd"), "", "", 3},
      {"nothing works", "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dpkg.empty()) {
      tools_->SetDpkgQuery("dpkg-query: error", 2);
    } else {
      tools_->SetDpkgQuery(c.dpkg);
    }
    if (c.rpm.empty()) {
      tools_->SetRpm("", 1);
    } else {
      tools_->SetRpm(c.rpm);
    }
    if (c.snap.empty()) {
      tools_->Remove("snap");
    } else {
      tools_->SetSnap(c.snap);
    }
    auto data = collectPlatformDependentApplicationData();
    ASSERT_EQ(data.has_value(), c.want.has_value());
    if (!data) continue;
    ASSERT_EQ(data->size(), *c.want);
    if (c.snaps > 0) {
      EXPECT_EQ((*data)[data->size() - c.snaps].Name, "snap0");
      EXPECT_EQ(data->back().ApplicationType, "admin");
    }
  }
  // The query arguments reach the tools unchanged.
  EXPECT_NE(tools_->Args("dpkg-query").find("-W\n" + *dpkgQueryFormat() + "\n--\n"),
            std::string::npos);
  EXPECT_NE(tools_->Args("rpm").find("-qa\n--queryformat\n" + *rpmQueryFormat() + "\n--\n"),
            std::string::npos);
  EXPECT_NE(tools_->Args("snap").find("list\n--\n"), std::string::npos);
}

TEST_F(ApplicationCollectTest, RunNeverFails) {
  tools_->SetDpkgQuery("", 1);
  tools_->SetRpm("", 1);
  T gatherer;
  EXPECT_EQ(gatherer.Name(), "VYQ:Application");
  RunResult r = gatherer.Run({});
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].Name, "VYQ:Application");
  EXPECT_EQ(r.items[0].SchemaVersion, "1.0");
  EXPECT_EQ(r.items[0].CaptureTime.back(), 'Z');
  EXPECT_EQ(r.items[0].Content.kind, jsonutil::Value::Kind::kNull);

  tools_->SetRpm(Packages(1001));
  r = gatherer.Run({});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.items[0].Content.kind, jsonutil::Value::Kind::kArray);
  EXPECT_TRUE(r.items[0].Content.items.empty());
}

TEST_F(ApplicationCollectTest, HungPackageManagerEndsAtTheLimit) {
  SetCommandTimeLimitForTest(std::chrono::milliseconds(300));
  tools_->SetDpkgQuery("", 0, /*hang=*/true);
  tools_->SetRpm(Packages(2));
  auto data = collectPlatformDependentApplicationData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 2u);  // dpkg-query failed, rpm answered
}

TEST(ApplicationRealTest, ThisMachinesPackages) {
  if (!executil::LookPath("dpkg-query")) GTEST_SKIP() << "no dpkg-query here";
  auto data = collectPlatformDependentApplicationData();
  ASSERT_TRUE(data);
  ASSERT_FALSE(data->empty());
  for (const auto& a : *data) {
    EXPECT_FALSE(a.Name.empty());
    EXPECT_NE(a.PackageId.find(".deb"), std::string::npos) << a.PackageId;
  }
}

}  // namespace
}  // namespace morvex::inventory::gatherers::application
