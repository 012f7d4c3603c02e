// Package checkospanic: after a kernel crash whose dump the crash-dump service saved, tells
// the server on the next cold start: the newest dump directory, when its crash is at most
// 24 hours old, gives the panic line, the instruction pointer's function, the call trace
// and the surrounding lines of its saved kernel log, sent as the "Linux-GuestOS-Panic"
// event. Nothing is stored. Depends on base, common (log, metrics, timetool, fileutil), RE2
// and zlib.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/line_reader.h"

namespace morvex::log {
class FieldLogger;
}

namespace morvex::checkospanic {

inline constexpr const char* kDefaultDumpDir = "/var/crash";
inline constexpr const char* kKdumpConf = "/etc/kdump.conf";
inline constexpr const char* kDmesgFile = "vmcore-dmesg.txt";
inline constexpr int kLinesBefore = 200;  // kept before and with the panic line
inline constexpr int kLinesAfter = 300;   // kept after it

// The texts that mark the panic line, tried in this order.
inline constexpr std::string_view panicMsgs[] = {
    "SysRq : Crash",
    "SysRq : Trigger a crash",
    "SysRq : Netdump",
    "general protection fault",
    "double fault: ",
    "divide error: ",
    "stack segment: ",
    "Oops: ",
    "Kernel BUG at",
    "kernel BUG at",
    "BUG: unable to handle page fault for address",
    "BUG: unable to handle kernel ",
    "Unable to handle kernel paging request",
    "Unable to handle kernel NULL pointer dereference",
    "Kernel panic: ",
    "Kernel panic - ",
    "Bad mode in ",
};

// Where the dumps are looked for.
struct Paths {
  std::string dumpDir = kDefaultDumpDir;
  std::string kdumpConf = kKdumpConf;
};

// The newest dump: the path of its kernel log (empty when none), its directory's name and
// the crash time read from that name (Unix seconds, local time zone).
struct Vmcore {
  std::string path;
  std::string dirName;
  int64_t crashTime = 0;
};
Vmcore FindLocalVmcoreDmesg(const log::FieldLogger& logger, const Paths& paths = {});

struct Parsed {
  std::string rip;
  std::string callTrace;
  std::string panicText;
  std::string rawContent;
};
// The kernel log at path, read as a regular file only (a FIFO or device is refused at once).
base::Result<Parsed> ParseVmcore(const log::FieldLogger& logger, const std::string& path);

// Reads up to and including the panic line, keeping the last `lines` lines; the panic text
// ("" when the file ends first) and the kept lines, oldest first.
std::pair<std::string, std::vector<std::string>> parsePanicInfo(base::LineReader& reader,
                                                                int lines);

// Raw DEFLATE at level 9 ended by a sync flush (no final block), in padded base64; "" for "".
base::Result<std::string> compressFlate(std::string_view text);

// Reports the newest dump, once; what happens is logged.
void ReportLastOsPanic();
void ReportLastOsPanic(const Paths& paths);

}  // namespace morvex::checkospanic
