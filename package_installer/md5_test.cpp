#include "package_installer/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "package_installer/installer_test_support.h"

namespace morvex::installer {
namespace {

using namespace testsupport;

std::string OpenSslMd5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* message;
    const char* digest;
  };
  for (const Case& c : std::vector<Case>{
           {"", "d41d8cd98f00b204e9800998ecf8427e"},
           {"a", "0cc175b9c0f1b6a831c399e269772661"},
           {"abc", "900150983cd24fb0d6963f7d28e17f72"},
           {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
           {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
           {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
            "d174ab98d277d9f5a5611c2c9f419d9f"},
           {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
            "0",
            "57edf4a22be3c955ac49da2e2107b67a"}}) {
    EXPECT_EQ(md5(std::string(c.message)), c.digest) << c.message;
    unsigned char bin[16];
    md5bin(c.message, std::strlen(c.message), bin);
    std::string hex;
    for (unsigned char b : bin) {
      hex += hb2hex(static_cast<unsigned char>(b >> 4));
      hex += hb2hex(b);
    }
    EXPECT_EQ(hex, c.digest);
  }
}

// Every padding case (lengths around 56 and 64 bytes and their multiples) and large random
// inputs, against OpenSSL's digest.
TEST(Md5, AgreesWithOpenSsl) {
  std::string data = RandomBytes(200, 1);
  for (std::size_t n = 0; n <= 200; ++n) {
    std::string prefix = data.substr(0, n);
    ASSERT_EQ(md5(prefix.data(), prefix.size()), OpenSslMd5(prefix)) << n;
  }
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{3} << 20) + 4093}) {
    std::string big = RandomBytes(size, static_cast<unsigned>(size));
    EXPECT_EQ(md5(big), OpenSslMd5(big)) << size;
  }
}

TEST(Md5, File) {
  TempDir dir;
  WriteText(dir / "empty", "");
  EXPECT_EQ(md5file((dir / "empty").c_str()), "d41d8cd98f00b204e9800998ecf8427e");
  // Sizes off the 8,192-byte read blocks and the 64-byte digest blocks.
  for (std::size_t size : {std::size_t{8192}, std::size_t{8193}, (std::size_t{2} << 20) + 77}) {
    std::string data = RandomBytes(size, static_cast<unsigned>(size));
    WriteText(dir / "f", data);
    EXPECT_EQ(md5file((dir / "f").c_str()), OpenSslMd5(data)) << size;
    std::FILE* file = std::fopen((dir / "f").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(md5file(file), OpenSslMd5(data));
    std::fclose(file);
  }
  // Never a digest when there is nothing to read.
  EXPECT_EQ(md5file((dir / "missing").c_str()), "");
}

TEST(Md5, Sum6) {
  EXPECT_EQ(md5sum6(std::string("abc")), "k1isYo");
  EXPECT_EQ(md5sum6("abc", 3), "k1isYo");
  // d41d8cd98f00...: 0xd4 % 62 = 26, 0x1d = 29, 0x8c % 62 = 16, 0xd9 % 62 = 31,
  // 0x8f % 62 = 19, 0x00 = 0.
  EXPECT_EQ(md5sum6(std::string()), "qtgvj0");
}

}  // namespace
}  // namespace morvex::installer
