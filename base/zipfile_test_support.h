// Test support: zip archives written by hand, so that an entry of gigabytes of zeros costs a
// few megabytes and no compression time (its deflate stream is one compressed mebibyte of
// zeros repeated); and a reader for a FIFO standing where an entry goes, so that such an
// entry costs no disk. Link ZLIB::ZLIB. Test code only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"

namespace morvex::zipfile::testsupport {

struct HandEntry {
  std::string name{};
  std::string data{};       // stored as is, unless zeros is set
  uint64_t zeros = 0;       // else: this many zero bytes, deflated (below 4 GiB)
  unsigned mode = 0100644;  // the unix st_mode stored with the entry
  bool badCrc = false;      // a checksum that the data does not have
};

namespace detail {

inline void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A raw deflate stream of n zero bytes, without its final block when flush is Z_FULL_FLUSH
// (such pieces may follow one another), or only the final empty block for n == 0.
inline std::string DeflateZeros(uint64_t n, int flush) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(n, '\0');
  std::string out(deflateBound(&z, n) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(n);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, flush);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace detail

// Writes the archive at path; false when the file cannot be written.
inline bool WriteHandZip(const std::string& path, const std::vector<HandEntry>& entries) {
  constexpr uint64_t kMiB = 1 << 20;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string central;
  uint64_t offset = 0;
  for (const HandEntry& e : entries) {
    uint32_t crc = 0;
    uint64_t size = e.data.size();
    std::string body;
    if (e.zeros > 0) {
      const std::string piece = detail::DeflateZeros(kMiB, Z_FULL_FLUSH);
      const std::string mib(kMiB, '\0');
      const uint32_t pieceCrc = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), kMiB);
      for (uint64_t i = 0; i < e.zeros / kMiB; ++i) {
        body += piece;
        crc = crc32_combine(crc, pieceCrc, static_cast<z_off_t>(kMiB));
      }
      const uint64_t rest = e.zeros % kMiB;
      if (rest > 0) {
        body += detail::DeflateZeros(rest, Z_FULL_FLUSH);
        const std::string zeros(rest, '\0');
        crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), rest),
                            static_cast<z_off_t>(rest));
      }
      body += detail::DeflateZeros(0, Z_FINISH);
      size = e.zeros;
    } else {
      body = e.data;
      crc =
          crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    }
    if (e.badCrc) crc = ~crc;
    const int method = e.zeros > 0 ? Z_DEFLATED : 0;
    std::string local;
    detail::Put(local, 0x04034b50, 4);
    detail::Put(local, 20, 2);  // version needed
    detail::Put(local, 0, 2);   // flags
    detail::Put(local, method, 2);
    detail::Put(local, 0, 4);  // time and date
    detail::Put(local, crc, 4);
    detail::Put(local, body.size(), 4);
    detail::Put(local, size, 4);
    detail::Put(local, e.name.size(), 2);
    detail::Put(local, 0, 2);  // extra field
    local += e.name;

    detail::Put(central, 0x02014b50, 4);
    detail::Put(central, (3 << 8) | 20, 2);  // made by unix
    detail::Put(central, 20, 2);
    detail::Put(central, 0, 2);
    detail::Put(central, method, 2);
    detail::Put(central, 0, 4);
    detail::Put(central, crc, 4);
    detail::Put(central, body.size(), 4);
    detail::Put(central, size, 4);
    detail::Put(central, e.name.size(), 2);
    detail::Put(central, 0, 2);  // extra field
    detail::Put(central, 0, 2);  // comment
    detail::Put(central, 0, 2);  // disk
    detail::Put(central, 0, 2);  // internal attributes
    detail::Put(central, static_cast<uint64_t>(e.mode) << 16, 4);
    detail::Put(central, offset, 4);
    central += e.name;

    out << local << body;
    offset += local.size() + body.size();
  }
  std::string end;
  detail::Put(end, 0x06054b50, 4);
  detail::Put(end, 0, 4);  // disks
  detail::Put(end, entries.size(), 2);
  detail::Put(end, entries.size(), 2);
  detail::Put(end, central.size(), 4);
  detail::Put(end, offset, 4);
  detail::Put(end, 0, 2);  // comment
  out << central << end;
  out.close();
  return !out.fail();
}

// Reads the FIFO at path as data comes until its writer closes it; the number of bytes read,
// or none when no writer came within a minute. onFirstData runs when the first bytes arrive.
inline std::optional<uint64_t> DrainFifo(const std::filesystem::path& path,
                                         const std::function<void()>& onFirstData = {}) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  uint64_t total = 0;
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (seen || std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
    char buf[65536];
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n > 0) {
      if (!seen && onFirstData) onFirstData();
      seen = true;
      total += static_cast<uint64_t>(n);
    } else if (n == 0 && seen) {
      return total;  // the writer has closed it
    }
  }
  return seen ? std::optional<uint64_t>(total) : std::nullopt;
}

}  // namespace morvex::zipfile::testsupport
