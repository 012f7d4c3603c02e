// Package message: the session frame. Every byte a session exchanges with the server
// travels in one frame: a 60-byte little-endian header, then the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::message {

inline constexpr size_t kHeaderLength = 60;
inline constexpr char kSchemaVersion[] = "1.01";

// Frame types.
inline constexpr uint32_t kInputStreamData = 0;   // server to agent: terminal/connection input
inline constexpr uint32_t kOutputStreamData = 1;  // agent to server: output
inline constexpr uint32_t kSetSize = 2;           // server to agent: {"cols","rows"}
inline constexpr uint32_t kStatus = 5;            // server to agent: status code byte + value

// The status code of a new flow limit (bits per second, big-endian, 1 to 4 bytes).
inline constexpr uint8_t kStatusFlowLimit = 7;

struct Message {
  uint32_t MessageType = 0;
  std::string SchemaVersion;  // at most 4 bytes
  std::string SessionId;      // at most 32 bytes
  uint64_t CreatedDate = 0;   // ms since the Unix epoch; 0 marks an invalid frame
  int64_t SequenceNumber = 0;
  uint32_t PayloadLength = 0;
  std::string Payload;

  // Fills every field from a received frame; fails for a frame shorter than 60 bytes,
  // naming the first field that does not fit.
  base::Result<void> Deserialize(std::string_view data);
  // "CreatedDate is missing" when CreatedDate is 0.
  base::Result<void> Validate() const;
  // The wire bytes; PayloadLength is set to the payload's length first.
  base::Result<std::string> Serialize();
};

// A big-endian unsigned number of 1 to 4 bytes; 4 bytes come out as signed 32-bit.
base::Result<int32_t> BytesToIntU(std::string_view bytes);

// The flow limit a status payload carries, read as unsigned, when it is a flow-limit
// status whose value reads and is not 0.
std::optional<uint32_t> FlowLimitOf(std::string_view statusPayload);

// The pause in ms after each output read of bitsPerRead bits for a flow limit in bit/s:
// 1000 / (limit / bitsPerRead), 0 meaning no pause. Limits below bitsPerRead give
// bitsPerRead * 1000 / limit rounded. A limit of 0 has no pause: nullopt.
std::optional<int64_t> SendIntervalFor(uint32_t limit, uint32_t bitsPerRead);

}  // namespace morvex::message
