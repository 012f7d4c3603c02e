// The request log of package sdk: one record per call, made from a template with 17
// placeholders that the request pipeline fills, and written as one line when the logger is
// open. The log channel is process-wide and shared by every client.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::sdk {

// The placeholders of a record, in order.
inline constexpr std::array<std::string_view, 17> kLogPlaceholders = {
    "{time}",   "{start_time}",  "{ts}",       "{channel}",     "{pid}",      "{host}",
    "{method}", "{uri}",         "{version}",  "{target}",      "{hostname}", "{code}",
    "{error}",  "{req_headers}", "{res_body}", "{res_headers}", "{cost}"};

inline constexpr std::string_view kDefaultLoggerTemplate =
    "{time} {channel}: \"{method} {uri} HTTP/{version}\" {code} {cost} {hostname}";
inline constexpr std::string_view kDefaultLogChannel = "TanquilCloud";

// Placeholder to value.
using LogFields = std::map<std::string, std::string, std::less<>>;

// The local time in the form of "{time}" and "{start_time}": 2024-05-01 08:30:00.
std::string LogTime(std::chrono::system_clock::time_point t);
// A duration in the form of "{cost}": 1 s or more as hours, minutes and seconds (1m2.5s,
// 3.25s), below as ms, µs or ns (250.5ms), zero as 0s.
std::string FormatCost(std::chrono::nanoseconds d);

// The process-wide log channel; empty until the first SetLogger, which sets it.
std::string LogChannel();
void SetLogChannel(std::string channel);

class Logger {
 public:
  // level: "info" when empty; out: where lines go.
  Logger(std::string level, std::shared_ptr<std::ostream> out, std::string formatTemplate);

  bool IsOpen() const;
  void SetOpen(bool open);
  std::string Template() const;
  void SetTemplate(std::string formatTemplate);
  // The last record made.
  std::string LastLogMsg() const;

  // Makes the record of fields (each placeholder of the template replaced by its value in
  // one pass, so a value is never read as a placeholder), keeps it and writes it as one
  // line, "[LEVEL]file:line: record", when open.
  void Print(const LogFields& fields);

 private:
  mutable std::mutex mu_;
  std::string prefix_;
  std::shared_ptr<std::ostream> out_;
  std::string formatTemplate_;
  bool isOpen_ = true;
  std::string lastLogMsg_;
};

}  // namespace morvex::sdk
