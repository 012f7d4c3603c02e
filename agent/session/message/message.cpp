#include "agent/session/message/message.h"

#include <cstring>

#include "common/log/log.h"

namespace morvex::message {
namespace {

constexpr size_t kTypeOffset = 0;
constexpr size_t kSchemaOffset = 4;
constexpr size_t kSchemaLength = 4;
constexpr size_t kSessionIdOffset = 8;
constexpr size_t kSessionIdLength = 32;
constexpr size_t kCreatedDateOffset = 40;
constexpr size_t kSequenceOffset = 48;
constexpr size_t kPayloadLengthOffset = 56;

template <typename T>
T ReadLE(std::string_view data, size_t offset) {
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(data[offset + i]))
         << (8 * i);
  }
  return static_cast<T>(v);
}

template <typename T>
void WriteLE(std::string& out, size_t offset, T value) {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out[offset + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

base::Result<uint32_t> GetInteger(std::string_view data, size_t offset) {
  if (offset + 4 > data.size()) {
    log::GetLogger().Error("getInteger failed: Offset is invalid.");
    return tl::unexpected(base::Error("Offset is bigger than the byte array."));
  }
  return ReadLE<uint32_t>(data, offset);
}

template <typename T>
base::Result<T> GetLong(std::string_view data, size_t offset) {
  if (offset + 8 > data.size()) {
    log::GetLogger().Error("getLong failed: Offset is invalid.");
    return tl::unexpected(base::Error("Offset is outside the byte array."));
  }
  return ReadLE<T>(data, offset);
}

bool IsTrimmed(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

base::Result<std::string> GetString(std::string_view data, size_t offset, size_t length) {
  if (offset + length > data.size()) {
    log::GetLogger().Error("getString failed: Offset is invalid.");
    return tl::unexpected(base::Error("Offset is outside the byte array."));
  }
  std::string_view s = data.substr(offset, length);
  while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
  return std::string(s);
}

base::Result<void> PutString(std::string& out, size_t offset, size_t length,
                             std::string_view text) {
  if (text.size() > length)
    return tl::unexpected(base::Error("Not enough space to save the string."));
  std::memset(out.data() + offset, ' ', length);
  std::memcpy(out.data() + offset, text.data(), text.size());
  return {};
}

}  // namespace

base::Result<void> Message::Deserialize(std::string_view data) {
  auto fail = [](std::string_view field, const base::Error& err) {
    log::GetLogger().Errorf("Could not deserialize field {} with error: {}", field, err.what());
    return tl::unexpected(err);
  };
  auto type = GetInteger(data, kTypeOffset);
  if (!type) return fail("MessageType", type.error());
  auto schema = GetString(data, kSchemaOffset, kSchemaLength);
  if (!schema) return fail("SchemaVersion", schema.error());
  auto session = GetString(data, kSessionIdOffset, kSessionIdLength);
  if (!session) return fail("SessonId", session.error());
  auto created = GetLong<uint64_t>(data, kCreatedDateOffset);
  if (!created) return fail("CreatedDate", created.error());
  auto sequence = GetLong<int64_t>(data, kSequenceOffset);
  if (!sequence) return fail("SequenceNumber", sequence.error());
  auto length = GetInteger(data, kPayloadLengthOffset);
  if (!length) return tl::unexpected(length.error());
  MessageType = *type;
  SchemaVersion = std::move(*schema);
  SessionId = std::move(*session);
  CreatedDate = *created;
  SequenceNumber = *sequence;
  PayloadLength = *length;
  Payload = std::string(data.substr(kHeaderLength));
  return {};
}

base::Result<void> Message::Validate() const {
  if (CreatedDate == 0) return tl::unexpected(base::Error("CreatedDate is missing"));
  return {};
}

base::Result<std::string> Message::Serialize() {
  if (PayloadLength != Payload.size()) {
    log::GetLogger().Debugf("Payload length will be adjusted: {}", PayloadLength);
    PayloadLength = static_cast<uint32_t>(Payload.size());
  }
  std::string out(kHeaderLength + Payload.size(), '\0');
  WriteLE(out, kTypeOffset, MessageType);
  if (auto r = PutString(out, kSchemaOffset, kSchemaLength, SchemaVersion); !r) {
    log::GetLogger().Errorf("Could not serialize version with error: {}", r.error().what());
    return tl::unexpected(r.error());
  }
  if (auto r = PutString(out, kSessionIdOffset, kSessionIdLength, SessionId); !r) {
    log::GetLogger().Errorf("Could not serialize SessionId with error: {}", r.error().what());
    return tl::unexpected(r.error());
  }
  WriteLE(out, kCreatedDateOffset, CreatedDate);
  WriteLE(out, kSequenceOffset, SequenceNumber);
  WriteLE(out, kPayloadLengthOffset, PayloadLength);
  std::memcpy(out.data() + kHeaderLength, Payload.data(), Payload.size());
  return out;
}

base::Result<int32_t> BytesToIntU(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 4) {
    return tl::unexpected(base::Error("BytesToInt bytes lenth is invalid!"));
  }
  uint32_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return static_cast<int32_t>(v);
}

std::optional<uint32_t> FlowLimitOf(std::string_view statusPayload) {
  if (statusPayload.empty() || static_cast<uint8_t>(statusPayload[0]) != kStatusFlowLimit) {
    return std::nullopt;
  }
  auto value = BytesToIntU(statusPayload.substr(1));
  if (!value || *value == 0) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<int64_t> SendIntervalFor(uint32_t limit, uint32_t bitsPerRead) {
  if (limit == 0 || bitsPerRead == 0) return std::nullopt;
  if (limit < bitsPerRead) {
    uint64_t thousand = uint64_t{bitsPerRead} * 1000;
    return static_cast<int64_t>((thousand + limit / 2) / limit);
  }
  return 1000 / (limit / bitsPerRead);
}

}  // namespace morvex::message
