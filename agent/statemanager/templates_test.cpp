#include "agent/statemanager/templates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/inventory/inventory.h"
#include "base/utf8.h"
#include "common/log/log.h"
#include "common/util/http_test_support.h"
#include "common/util/strictjson/strictjson.h"

namespace morvex::statemanager {
namespace {

namespace fs = std::filesystem;
using jsonutil::Value;

std::string Json(const Value& v) { return jsonutil::Write(v).value_or("?"); }
std::string Quote(const std::string& s) { return Json(Value::String(s)); }

class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override { log::GetLogger().SetOutput(writer_); }
  void TearDown() override {
    log::GetLogger().SetOutput(nullptr);
    inventory::SetGathererRegistryForTest({});
  }
  std::shared_ptr<util::testsupport::MemoryWriter> writer_ =
      std::make_shared<util::testsupport::MemoryWriter>();
};

// A template of one File state whose "Contents" is the property text.
std::string FileTemplate(const std::string& parameters, const std::string& property) {
  return R"({"FormatVersion":"1.0",)" + parameters +
         R"("States":[{"ResourceType":"VYQ:File","Properties":{"Contents":)" + Quote(property) +
         "}}]}";
}

TEST_F(TemplatesTest, PlaceholdersTakeTheParameters) {
  const std::string labelCount =
      R"("Parameters":{"label":{"Type":"String","Default":"alpha"},"count":{"Default":3},)"
      R"("big":{"Default":1000000},"half":{"Default":2.5},"six":{"Default":123456},)"
      R"("tiny":{"Default":0.00001},"list":{"Default":["a",1,true]},)"
      R"("obj":{"Default":{"z":null,"a":{"k":"v"}}},"unset":{"Type":"String"},)"
      R"("Label":{"Default":"other case"}},)";
  const struct {
    const char* name;
    std::string parameters;  // the template's "Parameters" member and a comma, or ""
    std::string values;      // the configuration's parameter values
    std::string property;
    std::string want;  // the resolved value's JSON
  } cases[] = {
      {"a lone placeholder: the given value", labelCount, R"({"label":"beta"})", "{{label}}",
       R"("beta")"},
      {"blanks around: the default's type", labelCount, R"({"label":"beta"})", " {{ count }}\t",
       "3"},
      {"embedded ones take the text form", labelCount, R"({"label":"beta"})",
       "x-{{count}}-{{label}}-{{count}}", R"("x-3-beta-3")"},
      {"an unknown name stays, untrimmed", labelCount, "{}", " {{other}} ", R"(" {{other}} ")"},
      {"names are exact", labelCount, R"({"LABEL":"no"})", "{{label}}/{{Label}}",
       R"("alpha/other case")"},
      {"1000000 and 2.5", labelCount, "", "{{big}} {{half}}", R"("1e+06 2.5")"},
      {"123456 and 0.00001", labelCount, "", "{{six}} {{tiny}}", R"("123456 1e-05")"},
      {"lists and objects", labelCount, "", "{{list}} {{obj}}",
       R"("[a 1 true] map[a:map[k:v] z:<nil>]")"},
      {"a missing value is null", labelCount, "", "{{unset}}", "null"},
      {"and <nil> in text", labelCount, "", "u={{unset}}", R"("u=<nil>")"},
      {"an object as a whole", labelCount,
       R"({"label":{"VYQ:Application":{"Collection":"Enabled"}}})", "{{label}}",
       R"({"VYQ:Application":{"Collection":"Enabled"}})"},
      {"a given value of 1000000 in text", labelCount, R"({"label":1000000})", "n={{label}}",
       R"("n=1e+06")"},
      {"blank values are none", labelCount, " \n\t ", "{{label}}", R"("alpha")"},
      {"no Parameters key: nothing is replaced", "", R"({"label":"beta"})", "{{label}} {{x}}",
       R"("{{label}} {{x}}")"},
      {"the shortest placeholder, no line break", labelCount, "", "{{label}}}} {{\nlabel}}",
       R"("alpha}} {{\nlabel}}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tmpl = ParseStateTemplate(FileTemplate(c.parameters, c.property));
    ASSERT_TRUE(tmpl) << tmpl.error().Message();
    ParameterMap given;
    if (!utf8::TrimSpace(c.values).empty()) {
      ASSERT_TRUE(strictjson::Unmarshal(c.values, given));
    }
    auto resolved = ResolveParameterValue(tmpl->Parameters, given);
    ASSERT_EQ(tmpl->States.size(), 1u);
    Value property = tmpl->States[0].Properties["Contents"];
    EXPECT_EQ(Json(Resolve(property.text, resolved)), c.want);

    // The whole parse gives the same text to the File state (other types leave it empty).
    ParsedStates parsed = ParseResourceState(FileTemplate(c.parameters, c.property), c.values);
    ASSERT_FALSE(parsed.err) << parsed.err->Message();
    ASSERT_EQ(parsed.states.size(), 1u);
    auto* file = dynamic_cast<resources::FileState*>(parsed.states[0].get());
    ASSERT_NE(file, nullptr);
    const Value want = jsonutil::Parse(c.want).value();
    EXPECT_EQ(file->Contents, want.kind == Value::Kind::kString ? want.text : "");
  }
  EXPECT_GE(writer_->Count("level=error msg=\"value not specified for parameterunset\""), 1u)
      << writer_->Text();
}

TEST_F(TemplatesTest, StatesAreMadeInOrderUntilAnUnsupportedType) {
  const struct {
    const char* name;
    std::string content;
    std::string values;
    size_t states;
    std::string err;  // the start of the error, "" for none
  } cases[] = {
      {"keys of any letter case",
       R"({"formatversion":"1","PARAMETERS":{"p":{"default":"x"}},"states":[)"
       R"({"resourcetype":"VYQ:File","properties":{"contents":"{{p}}"}}]})",
       "", 1, ""},
      {"an inventory state, then an unknown type",
       R"({"States":[{"ResourceType":"VYQ:Inventory","Properties":{}},)"
       R"({"ResourceType":"VYQ:Unknown","Properties":{}}]})",
       "", 1, "unsupported resource type VYQ:Unknown in template"},
      {"type names are exact", R"({"States":[{"ResourceType":"vyq:file"}]})", "", 0,
       "unsupported resource type vyq:file in template"},
      {"not JSON", R"({"States":[)", "", 0, "parse template fail: "},
      {"States not a list", R"({"States":{}})", "", 0, "parse template fail: "},
      {"a number no real holds",
       R"({"States":[{"ResourceType":"VYQ:File","Properties":{"n":1e999}}]})", "", 0,
       "parse template fail: "},
      {"parameter values as a list", R"({"States":[]})", R"(["a"])", 0, ""},
      {"parameter values not JSON", R"({"States":[]})", "{", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer_->Clear();
    ParsedStates parsed = ParseResourceState(c.content, c.values);
    EXPECT_EQ(parsed.states.size(), c.states);
    if (c.err.empty() && c.values.empty()) {
      EXPECT_FALSE(parsed.err) << parsed.err->Message();
      continue;
    }
    ASSERT_TRUE(parsed.err);
    if (!c.values.empty()) {
      // The decoder's own error, logged with the text.
      ParameterMap scratch;
      auto decoded = strictjson::Unmarshal(c.values, scratch);
      ASSERT_FALSE(decoded);
      EXPECT_EQ(parsed.err->Message(), decoded.error().Message());
      EXPECT_EQ(writer_->Count("msg=\"parameters is not a valid json\""), 1u);
      EXPECT_EQ(writer_->Count("parameters=" + Quote(c.values)), 1u) << writer_->Text();
      continue;
    }
    EXPECT_EQ(parsed.err->Message().rfind(c.err, 0), 0u) << parsed.err->Message();
    if (c.err.rfind("parse", 0) == 0) {
      EXPECT_NE(parsed.err->Cause(), nullptr);
    } else {
      // Logged with the type alone.
      const std::string type = c.err.substr(26, c.err.size() - 26 - 12);
      EXPECT_EQ(writer_->Count("msg=\"unsupported resource type " + type + "\""), 1u)
          << writer_->Text();
    }
  }
}

TEST_F(TemplatesTest, LoadKeepsWhatFitsFieldByField) {
  auto props = [](const std::string& json) {
    resources::Properties p;
    EXPECT_TRUE(strictjson::Unmarshal(json, p));
    return p;
  };
  auto file = NewResourceState(
      "VYQ:File", props(R"({"ensure":"Present","Mode":420,"DestinationPath":"/x","Other":1})"));
  ASSERT_TRUE(file);
  auto* f = dynamic_cast<resources::FileState*>(file->get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Ensure, "Present");
  EXPECT_EQ(f->Mode, "");
  EXPECT_EQ(f->DestinationPath, "/x");
  EXPECT_FALSE(resources::FileState().Load(props(R"({"Mode":420})")));
  EXPECT_EQ(writer_->Count("resource state definition: &{Present  /x"), 1u) << writer_->Text();

  auto inv = NewResourceState(
      "VYQ:Inventory",
      props(
          R"({"policy":{"VYQ:Application":{"collection":"Enabled","Filters":5},"VYQ:File":"x"}})"));
  ASSERT_TRUE(inv);
  auto* i = dynamic_cast<resources::InventoryState*>(inv->get());
  ASSERT_NE(i, nullptr);
  ASSERT_EQ(i->InventoryPolicy.size(), 2u);
  EXPECT_EQ(i->InventoryPolicy["VYQ:Application"].Collection, "Enabled");
  EXPECT_EQ(i->InventoryPolicy["VYQ:Application"].Filters, "");
  EXPECT_EQ(i->InventoryPolicy["VYQ:File"].Collection, "");
  EXPECT_EQ(writer_->Count("resource state definition: &{map[VYQ:Application:{Enabled  } "
                           "VYQ:File:{  }]}"),
            1u)
      << writer_->Text();
}

TEST_F(TemplatesTest, AFileStateIsCompliantAndTouchesNothing) {
  const fs::path dir = fs::temp_directory_path() / ("templates_test." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "target";
  std::ofstream(target) << "original";
  ::chmod(target.c_str(), 0640);
  const auto before = fs::last_write_time(target);

  const std::string content =
      R"({"States":[{"ResourceType":"VYQ:File","Properties":{"DestinationPath":")" +
      target.string() +
      R"(","Contents":"replaced","Ensure":"Absent","Mode":"0777","SourcePath":"/etc/passwd"}}]})";
  ParsedStates parsed = ParseResourceState(content, "");
  ASSERT_FALSE(parsed.err);
  ASSERT_EQ(parsed.states.size(), 1u);
  for (auto outcome : {parsed.states[0]->Apply(), parsed.states[0]->Monitor()}) {
    EXPECT_EQ(outcome.status, "Compliant");
    EXPECT_EQ(outcome.message, "");
    EXPECT_FALSE(outcome.err);
  }
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "original");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(fs::last_write_time(target), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

// A gatherer whose content is a text, which the uploader refuses.
class TextGatherer final : public inventory::gatherers::T {
 public:
  std::string Name() const override { return "Fake:Text"; }
  inventory::gatherers::RunResult Run(const inventory::model::Config&) override {
    return inventory::gatherers::OneItem(
        inventory::model::NewItem("Fake:Text", Value::String("x"), "2024-05-01T08:30:00Z"));
  }
};

TEST_F(TemplatesTest, AnInventoryStateReportsTheRunsOutcome) {
  inventory::SetGathererRegistryForTest([] {
    inventory::gatherers::Registry registry;
    registry["Fake:Text"] = std::make_unique<TextGatherer>();
    return registry;
  });
  // The policy passed whole as a parameter.
  const std::string content =
      R"({"Parameters":{"policy":{}},"States":[{"ResourceType":"VYQ:Inventory",)"
      R"("Properties":{"Policy":"{{policy}}"}}]})";
  const struct {
    const char* name;
    std::string values;
    std::string status;
  } cases[] = {
      {"nothing enabled", R"({"policy":{"Fake:Text":{"Collection":"Disabled"}}})", "Compliant"},
      {"a run that fails", R"({"policy":{"Fake:Text":{"Collection":"Enabled"}}})", "Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedStates parsed = ParseResourceState(content, c.values);
    ASSERT_FALSE(parsed.err);
    ASSERT_EQ(parsed.states.size(), 1u);
    for (auto outcome : {parsed.states[0]->Apply(), parsed.states[0]->Monitor()}) {
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(outcome.message, "");
      EXPECT_EQ(outcome.err.has_value(), c.status == "Failed");
      if (outcome.err) {
        EXPECT_NE(outcome.err->Message().find("Unsupported data format - string."),
                  std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace morvex::statemanager
