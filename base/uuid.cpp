#include "base/uuid.h"

#include <openssl/rand.h>

namespace morvex::base {

Result<UuidBytes> NewUuidV4Bytes() {
  UuidBytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail(Error("the system's secure random source failed"));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return b;
}

std::string UuidHex(const UuidBytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (unsigned char c : b) {
    text += kDigits[c >> 4];
    text += kDigits[c & 0x0f];
  }
  return text;
}

Result<std::string> NewUuidV4() {
  auto b = NewUuidV4Bytes();
  if (!b) return Fail(b.error());
  std::string hex = UuidHex(*b);
  for (size_t at : {8, 13, 18, 23}) hex.insert(at, 1, '-');
  return hex;
}

}  // namespace morvex::base
