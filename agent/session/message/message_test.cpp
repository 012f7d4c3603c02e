#include "agent/session/message/message.h"

#include <gtest/gtest.h>

namespace morvex::message {
namespace {

std::string Header(uint32_t type, std::string_view id, uint64_t created, int64_t seq,
                   uint32_t length) {
  Message m;
  m.MessageType = type;
  m.SchemaVersion = kSchemaVersion;
  m.SessionId = std::string(id);
  m.CreatedDate = created;
  m.SequenceNumber = seq;
  std::string out = *m.Serialize();
  for (int i = 0; i < 4; ++i) out[56 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return out;
}

TEST(MessageTest, SerializeWritesTheHeaderByteForByte) {
  Message m;
  m.MessageType = kOutputStreamData;
  m.SchemaVersion = "1.01";
  m.SessionId = "abc";
  m.CreatedDate = 0x0102030405060708ULL;
  m.SequenceNumber = -2;
  m.PayloadLength = 99;  // adjusted
  m.Payload = "xyz";
  auto bytes = m.Serialize();
  ASSERT_TRUE(bytes);
  std::string want;
  want += std::string("\x01\x00\x00\x00", 4);
  want += "1.01";
  want += "abc" + std::string(29, ' ');
  want += std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
  want += std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8);
  want += std::string("\x03\x00\x00\x00", 4);
  want += "xyz";
  EXPECT_EQ(*bytes, want);
  EXPECT_EQ(m.PayloadLength, 3u);

  Message back;
  ASSERT_TRUE(back.Deserialize(*bytes));
  EXPECT_EQ(back.MessageType, 1u);
  EXPECT_EQ(back.SchemaVersion, "1.01");
  EXPECT_EQ(back.SessionId, "abc");
  EXPECT_EQ(back.CreatedDate, 0x0102030405060708ULL);
  EXPECT_EQ(back.SequenceNumber, -2);
  EXPECT_EQ(back.Payload, "xyz");
}

TEST(MessageTest, SerializeRefusesTextLongerThanItsField) {
  Message m;
  m.SchemaVersion = "1.011";
  EXPECT_EQ(m.Serialize().error().Message(), "Not enough space to save the string.");
  m.SchemaVersion = "1.01";
  m.SessionId = std::string(33, 'a');
  EXPECT_EQ(m.Serialize().error().Message(), "Not enough space to save the string.");
  m.SessionId = std::string(32, 'a');
  EXPECT_TRUE(m.Serialize());
}

TEST(MessageTest, ShortFramesFailAtTheFieldThatDoesNotFit) {
  const std::string full = Header(0, "abc", 1, 1, 0);
  struct Case {
    size_t size;
    const char* error;
  } cases[] = {
      {0, "Offset is bigger than the byte array."},   // MessageType
      {4, "Offset is outside the byte array."},       // SchemaVersion
      {39, "Offset is outside the byte array."},      // SessionId
      {40, "Offset is outside the byte array."},      // CreatedDate
      {49, "Offset is outside the byte array."},      // SequenceNumber
      {57, "Offset is bigger than the byte array."},  // PayloadLength
      {59, "Offset is bigger than the byte array."},  // PayloadLength
  };
  for (const auto& c : cases) {
    Message m;
    auto r = m.Deserialize(std::string_view(full).substr(0, c.size));
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(r.error().Message(), c.error) << c.size;
  }
}

TEST(MessageTest, DeserializeTrimsTextAndTakesEveryPayloadByte) {
  Message m;
  ASSERT_TRUE(m.Deserialize(Header(2, "abc", 5, 7, 0)));
  EXPECT_TRUE(m.Payload.empty());

  std::string nul = Header(0, "abc", 5, 7, 10) + std::string(20, 'p');
  for (size_t i = 11; i < 40; ++i) nul[i] = '\0';
  ASSERT_TRUE(m.Deserialize(nul));
  EXPECT_EQ(m.SessionId, "abc");
  EXPECT_EQ(m.PayloadLength, 10u);
  EXPECT_EQ(m.Payload, std::string(20, 'p'));
}

TEST(MessageTest, ValidateNeedsACreatedDate) {
  Message m;
  EXPECT_EQ(m.Validate().error().Message(), "CreatedDate is missing");
  m.CreatedDate = 1;
  EXPECT_TRUE(m.Validate());
}

TEST(MessageTest, BytesToIntU) {
  EXPECT_EQ(*BytesToIntU("\x05"), 5);
  EXPECT_EQ(*BytesToIntU(std::string("\x01\x00", 2)), 256);
  EXPECT_EQ(*BytesToIntU(std::string("\x01\x00\x00", 3)), 65536);
  EXPECT_EQ(*BytesToIntU(std::string("\x80\x00\x00\x00", 4)), -2147483648);
  EXPECT_EQ(BytesToIntU("").error().Message(), "BytesToInt bytes lenth is invalid!");
  EXPECT_EQ(BytesToIntU("12345").error().Message(), "BytesToInt bytes lenth is invalid!");
}

TEST(MessageTest, FlowLimitOfAStatusPayload) {
  EXPECT_EQ(FlowLimitOf(std::string("\x07\x00\x03\x20\x00", 5)), 204800u);
  EXPECT_EQ(FlowLimitOf("\x07"), std::nullopt);
  EXPECT_EQ(FlowLimitOf(std::string("\x07\x00\x00", 3)), std::nullopt);
  EXPECT_EQ(FlowLimitOf(std::string("\x07\x01\x02\x03\x04\x05", 6)), std::nullopt);
  EXPECT_EQ(FlowLimitOf(std::string("\x06\x01", 2)), std::nullopt);
  EXPECT_EQ(FlowLimitOf(std::string("\x07\xff\xff\xff\xff", 5)), 4294967295u);
}

TEST(MessageTest, SendIntervalFor) {
  struct Case {
    uint32_t limit, bits;
    int64_t ms;
  } cases[] = {
      {204800, 8192, 40},
      {409600, 8192, 20},
      {8192, 8192, 1000},
      {8192000, 8192, 1},
      {16384000, 8192, 0},
      {4294967295u, 8192, 0},
      {204800, 16384, 83},
      {409600, 16384, 40},
      {16384, 16384, 1000},
      {16384000, 16384, 1},
      {32768000, 16384, 0},
      // below one read per second: rounded, never a division by zero
      {1, 8192, 8192000},
      {8191, 8192, 1000},
      {3, 16384, 5461333},
      {16383, 16384, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(SendIntervalFor(c.limit, c.bits), c.ms) << c.limit;
  EXPECT_EQ(SendIntervalFor(0, 8192), std::nullopt);
  EXPECT_EQ(SendIntervalFor(0, 16384), std::nullopt);
}

}  // namespace
}  // namespace morvex::message
