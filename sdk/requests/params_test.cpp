#include "sdk/requests/params.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sdk/errors/errors.h"

namespace morvex::sdk::requests {
namespace {

using jsonutil::Value;

struct Filter {
  std::string Name;
  std::vector<std::string> Value;
  static auto ParamFields() {
    return std::make_tuple(Param("Name", &Filter::Name),
                           Param("Value", &Filter::Value, "", kRepeated));
  }
};

struct Inner {
  std::string Key;
  static auto ParamFields() { return std::make_tuple(Param("Key", &Inner::Key)); }
};

struct Config {
  std::string Mode;
  std::vector<std::string> Ids;
  Inner Sub;
  std::optional<std::vector<std::string>> Zones;
  std::optional<std::vector<Inner>> Rules;
  static auto ParamFields() {
    // A Struct names its inner fields by their identifiers, not their wire names.
    return std::make_tuple(NamedParam("Mode", "mode_on_wire", &Config::Mode),
                           Param("Ids", &Config::Ids), Param("Sub", &Config::Sub),
                           Param("Zones", &Config::Zones), Param("Rules", &Config::Rules));
  }
};

struct SampleRequest : DeclaredRequest<SampleRequest> {
  std::string Name;
  Integer MaxResults;
  Boolean Recursive;
  std::optional<std::vector<Filter>> Filters;
  std::vector<std::string> InstanceIds;
  std::optional<std::vector<std::string>> NoIds;
  std::map<std::string, std::string> Labels;
  std::map<std::string, Value> Attrs;
  std::map<std::string, Inner> Keyed;
  Config Conf;
  std::optional<std::map<std::string, Value>> Tags;
  std::optional<std::map<std::string, Value>> NoTags;
  std::optional<std::map<std::string, Value>> Payload;
  std::optional<std::map<std::string, Value>> NoPayload;
  std::string Token;
  std::string Body;
  std::string Odd;
  static auto ParamFields() {
    using R = SampleRequest;
    return std::make_tuple(
        Param("Name", &R::Name, kQuery), Param("MaxResults", &R::MaxResults, kQuery),
        Param("Recursive", &R::Recursive, kQuery), Param("Filter", &R::Filters, kQuery, kRepeated),
        Param("InstanceIds", &R::InstanceIds, kQuery, kRepeated),
        Param("NoIds", &R::NoIds, kQuery, kRepeated), Param("Labels", &R::Labels, kQuery, kMap),
        Param("Attrs", &R::Attrs, kQuery, kMap), Param("Keyed", &R::Keyed, kQuery, kMap),
        Param("Config", &R::Conf, kQuery, kStruct), Param("Tags", &R::Tags, kQuery),
        Param("NoTags", &R::NoTags, kQuery), Param("Payload", &R::Payload, kQuery, kJson),
        Param("NoPayload", &R::NoPayload, kQuery, kJson), Param("X-Token", &R::Token, kHeader),
        Param("Body", &R::Body, kBody), Param("Odd", &R::Odd, kQuery, "Unknown"));
  }
};

TEST(InitParamsTest, FlatteningTable) {
  SampleRequest req;
  req.Name = "n";
  req.MaxResults = "0";
  req.Recursive = NewBoolean(false);
  req.Filters = std::vector<Filter>{{"a", {"x", "y"}}, {"b", {}}, {"", {}}};
  req.InstanceIds = {"i-1", "i-2"};
  req.Labels = {{"env", "prod"}, {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "v"}, {"empty", ""}};
  Value list = Value::Array();
  list.items = {Value::String("p"), Value::String("q"), Value::Number("3")};
  req.Attrs = {{"s", Value::String("t")},  {"l", list},
               {"n", Value::Number("42")}, {"f", Value::Number("1.5")},
               {"o", Value::Object()},     {"z", Value::Null()}};
  req.Keyed = {{"k", Inner{"v"}}};
  req.Conf = Config{
      "fast", {"1", "2"}, Inner{"s"}, std::vector<std::string>{"z1"}, std::vector<Inner>{{"r1"}}};
  req.Tags = std::map<std::string, Value>{{"b", Value::String("<b>&")}, {"a", Value::Number("1")}};
  req.Payload = std::map<std::string, Value>{{"k", Value::String("v")}};
  req.Token = "t";
  req.Body = "form";
  req.Odd = "ignored";
  ASSERT_TRUE(req.InitParams());

  Params expectedQuery = {
      {"Name", "n"},
      {"MaxResults", "0"},
      {"Recursive", "false"},
      {"Filter.1.Name", "a"},
      {"Filter.1.Value.1", "x"},
      {"Filter.1.Value.2", "y"},
      {"Filter.2.Name", "b"},
      {"InstanceIds.1", "i-1"},
      {"InstanceIds.2", "i-2"},
      {"Labels.#3#env", "prod"},
      {"Labels.#8#\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "v"},
      {"Attrs.#1#s", "t"},
      {"Attrs.#1#l.1", "p"},
      {"Attrs.#1#l.2", "q"},
      {"Attrs.#1#n", "42"},
      {"Keyed.#1#k.Key", "v"},
      {"Config.Mode", "fast"},
      {"Config.Ids.1", "1"},
      {"Config.Ids.2", "2"},
      {"Config.Sub.Key", "s"},
      {"Config.Zones.1", "z1"},
      {"Config.Rules.1.Key", "r1"},
      {"Tags", R"({"a":1,"b":"\u003cb\u003e\u0026"})"},
      {"Payload", R"({"k":"v"})"},
      {"NoPayload", "null"},
  };
  EXPECT_EQ(req.GetQueryParams(), expectedQuery);
  EXPECT_EQ(req.GetFormParams(), (Params{{"Body", "form"}}));
  EXPECT_EQ(req.GetHeaders().at("X-Token"), "t");
}

TEST(InitParamsTest, UnsetValuesAreNotSent) {
  SampleRequest req;
  req.Filters = std::vector<Filter>{};
  req.Conf.Ids = {};
  ASSERT_TRUE(req.InitParams());
  // Only the Json fields are sent when they hold nothing, as null.
  EXPECT_EQ(req.GetQueryParams(), (Params{{"NoPayload", "null"}, {"Payload", "null"}}));
  EXPECT_TRUE(req.GetFormParams().empty());
}

struct DupRequest : DeclaredRequest<DupRequest> {
  std::string First;
  std::vector<std::string> List;
  std::string Second;
  static auto ParamFields() {
    return std::make_tuple(Param("Ids.1", &DupRequest::First, kQuery),
                           Param("Ids", &DupRequest::List, kQuery, kRepeated),
                           Param("Ids.2", &DupRequest::Second, kQuery));
  }
};

TEST(InitParamsTest, TheLaterNameWins) {
  DupRequest req;
  req.First = "first";
  req.List = {"a", "b"};
  req.Second = "second";
  ASSERT_TRUE(req.InitParams());
  EXPECT_EQ(req.GetQueryParams(), (Params{{"Ids.1", "a"}, {"Ids.2", "second"}}));
}

struct PositionRequest : DeclaredRequest<PositionRequest> {
  std::string A;
  std::string NoPosition;
  std::string Later;
  static auto ParamFields() {
    return std::make_tuple(Param("A", &PositionRequest::A, kQuery),
                           Param("NoPosition", &PositionRequest::NoPosition),
                           Param("Later", &PositionRequest::Later, kQuery));
  }
};

TEST(InitParamsTest, UnsupportedPositionStopsTheWalk) {
  PositionRequest req;
  req.A = "a";
  req.NoPosition = "x";
  req.Later = "l";
  auto r = req.InitParams();
  ASSERT_FALSE(r);
  const auto* e = errors::AsClientError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ErrorCode(), "SDK.UnsupportedParamPosition");
  EXPECT_EQ(e->Message(),
            "Specified param position () is not supported, please upgrade sdk and retry");
  EXPECT_EQ(req.GetQueryParams(), (Params{{"A", "a"}}));

  // Nothing to add, nothing to refuse.
  PositionRequest empty;
  empty.A = "a";
  EXPECT_TRUE(empty.InitParams());
}

struct PathRpc : DeclaredRequest<PathRpc> {
  std::string Id;
  static auto ParamFields() { return std::make_tuple(Param("Id", &PathRpc::Id, kPath)); }
};

struct PathRoa : DeclaredRequest<PathRoa, RoaRequest> {
  std::string Id;
  std::string Misfit;
  static auto ParamFields() {
    return std::make_tuple(Param("Id", &PathRoa::Id, kPath),
                           Param("Misfit", &PathRoa::Misfit, kQuery, kRepeated));
  }
};

TEST(InitParamsTest, PathParameters) {
  PathRpc rpc;
  rpc.Id = "1";
  auto r = rpc.InitParams();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not support");

  PathRoa roa;
  roa.InitWithApiInfo("cs", "v", "Get", "/items/[Id]", "", "");
  roa.Id = "i 1";
  auto misfit = roa.InitParams();
  EXPECT_EQ(roa.BuildQueries(), "/items/i 1");
  // A rule that does not fit its field is refused, not guessed at.
  ASSERT_FALSE(misfit);
  EXPECT_NE(misfit.error().Message().find("Misfit"), std::string::npos);
}

}  // namespace
}  // namespace morvex::sdk::requests
