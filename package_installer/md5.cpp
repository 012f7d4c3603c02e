#include "package_installer/md5.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace morvex::installer {
namespace {

// The incremental state of RFC 1321: the message length in bytes, the chaining values and
// the bytes of a partial block.
struct MD5_CTX {
  std::uint64_t length;
  std::uint32_t state[4];
  unsigned char buffer[64];
};

inline std::uint32_t Load32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void Store32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The four auxiliary functions, in the forms that need the fewest operations.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return z ^ (x & (y ^ z));
}
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return y ^ (z & (x ^ y));
}
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

#define MD5_STEP(f, a, b, c, d, x, s, t) a = b + std::rotl(a + f(b, c, d) + (x) + (t), s)

// Runs the compression function over count whole 64-byte blocks at data.
void Transform(std::uint32_t state[4], const unsigned char* data, std::size_t count) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count > 0; --count, data += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = Load32(data + 4 * i);
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;

    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_STEP

void MD5_Init(MD5_CTX* ctx) {
  ctx->length = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

// Whole blocks go straight from the input; only a remainder is buffered.
void MD5_Update(MD5_CTX* ctx, const void* data, std::size_t length) {
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t used = static_cast<std::size_t>(ctx->length % 64);
  ctx->length += length;
  if (used != 0) {
    std::size_t take = 64 - used;
    if (length < take) {
      std::memcpy(ctx->buffer + used, in, length);
      return;
    }
    std::memcpy(ctx->buffer + used, in, take);
    Transform(ctx->state, ctx->buffer, 1);
    in += take;
    length -= take;
  }
  Transform(ctx->state, in, length / 64);
  in += length / 64 * 64;
  std::memcpy(ctx->buffer, in, length % 64);
}

void MD5_Final(unsigned char out[16], MD5_CTX* ctx) {
  // A one bit, zeros up to 56 bytes modulo 64, then the length in bits, little-endian.
  static const unsigned char kPadding[64] = {0x80};
  std::uint64_t bits = ctx->length * 8;
  std::size_t used = static_cast<std::size_t>(ctx->length % 64);
  MD5_Update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  unsigned char lengthBytes[8];
  Store32(lengthBytes, static_cast<std::uint32_t>(bits));
  Store32(lengthBytes + 4, static_cast<std::uint32_t>(bits >> 32));
  MD5_Update(ctx, lengthBytes, sizeof lengthBytes);
  for (int i = 0; i < 4; ++i) Store32(out + 4 * i, ctx->state[i]);
  // volatile: the wipe must survive the optimiser.
  volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(ctx);
  for (std::size_t i = 0; i < sizeof *ctx; ++i) wipe[i] = 0;
}

std::string Hex(const unsigned char digest[16]) {
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = hb2hex(static_cast<unsigned char>(digest[i] >> 4));
    text[2 * i + 1] = hb2hex(digest[i]);
  }
  return text;
}

}  // namespace

void md5bin(const void* data, std::size_t length, unsigned char out[16]) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data, length);
  MD5_Final(out, &ctx);
}

char hb2hex(unsigned char value) { return "0123456789abcdef"[value & 0x0f]; }

std::string md5(const void* data, std::size_t length) {
  unsigned char digest[16];
  md5bin(data, length, digest);
  return Hex(digest);
}

std::string md5(const std::string& text) { return md5(text.data(), text.size()); }

std::string md5file(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return "";
  std::string digest = md5file(file);
  std::fclose(file);
  return digest;
}

std::string md5file(std::FILE* file) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  unsigned char block[8192];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) {
    MD5_Update(&ctx, block, n);
  }
  unsigned char digest[16];
  MD5_Final(digest, &ctx);
  return Hex(digest);
}

std::string md5sum6(const void* data, std::size_t length) {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char digest[16];
  md5bin(data, length, digest);
  std::string text(6, '0');
  for (int i = 0; i < 6; ++i) text[i] = kAlphabet[digest[i] % 62];
  return text;
}

std::string md5sum6(const std::string& text) { return md5sum6(text.data(), text.size()); }

}  // namespace morvex::installer
