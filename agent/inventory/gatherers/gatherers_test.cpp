#include "agent/inventory/gatherers/gatherers.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "agent/inventory/gatherers/application/markedfields.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::inventory::gatherers {
namespace {

TEST(MarkerPairTest, MadeFromTwoRandomUuids) {
  auto a = NewMarkerPair();
  auto b = NewMarkerPair();
  ASSERT_TRUE(a && b);
  const std::regex start("<start[0-9a-f]{8}>"), end("<end[0-9a-f]{8}>");
  EXPECT_TRUE(std::regex_match(a->startMarker, start)) << a->startMarker;
  EXPECT_TRUE(std::regex_match(a->endMarker, end)) << a->endMarker;
  EXPECT_NE(a->startMarker.substr(6), a->endMarker.substr(4));
  EXPECT_NE(a->startMarker, b->startMarker);

  // The package's pair is made once.
  auto first = application::Markers();
  auto again = application::Markers();
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->startMarker, again->startMarker);
  EXPECT_EQ(first->endMarker, again->endMarker);
}

// The decoded text of a one-record template, and whether it reads as JSON.
struct Decoded {
  std::string text;
  bool ok = false;
  std::string err;
};
Decoded DecodeRecord(const std::string& value, bool closeMarker = true) {
  auto markers = application::Markers();
  EXPECT_TRUE(markers);
  const std::string text = R"({"Name":")" + markers->startMarker + value +
                           (closeMarker ? markers->endMarker : "") + R"("})";
  auto decoded = application::replaceMarkedFields(text, markers->startMarker, markers->endMarker);
  if (!decoded) return {"", false, decoded.error().Message()};
  return {*decoded, static_cast<bool>(jsonutil::Parse(*decoded)), ""};
}

TEST(MarkedFieldsTest, ValuesComeOutAsValidJsonStrings) {
  const std::string letters150(150, 'a');
  const struct {
    const char* name;
    std::string value;
    std::string want;  // the decoded record
  } cases[] = {
      {"plain", "vim", R"({"Name":"vim"})"},
      {"quote, backslash, tab", "a\"b\\c\td", R"({"Name":"a\"b\\c\td"})"},
      {"two lines keep the first", "first line\nsecond line", R"({"Name":"first line"})"},
      {"150 letters keep 100", letters150, R"({"Name":")" + std::string(100, 'a') + R"("})"},
      // 99 letters and a backslash: its escape pair would be cut in half.
      {"cut before a split escape", std::string(99, 'a') + "\\b",
       R"({"Name":")" + std::string(99, 'a') + R"("})"},
      // 99 letters and a two-byte character: cut before it.
      {"cut before a split character", std::string(99, 'a') + "\xc3\xa9z",
       R"({"Name":")" + std::string(99, 'a') + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = DecodeRecord(c.value);
    EXPECT_EQ(d.text, c.want);
    EXPECT_TRUE(d.ok) << d.err;
  }
}

TEST(MarkedFieldsTest, TextWithoutMarkersAndAMissingEndMarker) {
  auto markers = application::Markers();
  ASSERT_TRUE(markers);
  const std::string plain = "{\"Name\":\"x\"},{\"Name\":\"y\\\"\"},";
  auto same = application::replaceMarkedFields(plain, markers->startMarker, markers->endMarker);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, plain);

  Decoded open = DecodeRecord("no end", false);
  EXPECT_EQ(open.err, "Found startMarker without endMarker!");
}

TEST(OneItemTest, HoldsExactlyTheItemAndTheError) {
  auto result =
      OneItem(model::NewItem(model::kNetwork, {}, "2024-05-01T08:30:00Z"), base::Error("partial"));
  ASSERT_EQ(result.items.size(), 1u);
  EXPECT_EQ(result.items[0].Name, "VYQ:Network");
  EXPECT_EQ(result.items[0].SchemaVersion, "1.0");
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err->Message(), "partial");
}

}  // namespace
}  // namespace morvex::inventory::gatherers
