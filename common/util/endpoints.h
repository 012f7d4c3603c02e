// The management server's endpoints (package util): every path the agent's working half
// reaches, with its method, content type, time-out and number of tries. Callers take these
// values from here; the waits between tries and any further retry budget stay with them.
#pragma once

#include <string>
#include <string_view>

namespace morvex::util {

struct Endpoint {
  std::string_view path;
  // "POST", "GET" or "websocket".
  std::string_view method;
  // As HttpPostWithTimeout takes it: "text" for plain text, "" for JSON.
  std::string_view contentType;
  int timeoutSeconds = 0;
  int tries = 1;
};

namespace endpoints {

inline constexpr Endpoint kTaskList{"/tarsk/api/v1/task/list", "POST", "", 8, 4};
inline constexpr Endpoint kSessionList{"/tarsk/api/v1/session/list", "POST", "", 8, 4};
inline constexpr Endpoint kTaskVerified{"/tarsk/api/v1/task/verified", "POST", "text", 5, 1};
inline constexpr Endpoint kTaskRunning{"/tarsk/api/v1/task/running", "POST", "text", 5, 1};
inline constexpr Endpoint kTaskFinish{"/tarsk/api/v1/task/finish", "POST", "text", 5, 4};
inline constexpr Endpoint kTaskTimeout{"/tarsk/api/v1/task/timeout", "POST", "text", 5, 4};
inline constexpr Endpoint kTaskError{"/tarsk/api/v1/task/error", "POST", "text", 5, 4};
inline constexpr Endpoint kTaskInvalid{"/tarsk/api/v1/task/invalid", "POST", "text", 5, 4};
inline constexpr Endpoint kTaskStopped{"/tarsk/api/v1/task/stopped", "POST", "text", 5, 4};
inline constexpr Endpoint kFileTaskFinish{"/tarsk/api/v1/task/finish", "POST", "", 5, 1};
inline constexpr Endpoint kFileTaskInvalid{"/tarsk/api/v1/task/invalid", "POST", "", 5, 1};
inline constexpr Endpoint kSessionStatus{"/tarsk/api/v1/session/status", "POST", "", 5, 1};
inline constexpr Endpoint kSessionBackend{"/tarsk/session/backend", "websocket", "", 0, 1};
inline constexpr Endpoint kNotifyServer{"/tarsk/notify_server", "websocket", "", 0, 1};
inline constexpr Endpoint kGshell{"/tarsk/api/gshell", "POST", "text", 5, 1};
inline constexpr Endpoint kHeartBeat{"/tarsk/api/heart-beat", "GET", "", 5, 1};
inline constexpr Endpoint kClientReport{"/tarsk/api/v1/exception/client_report", "POST", "", 5, 4};
inline constexpr Endpoint kPluginList{"/tarsk/api/v1/plugin/list", "POST", "", 5, 3};
inline constexpr Endpoint kPluginReportStatus{"/tarsk/api/v1/plugin/report_status", "POST", "", 5,
                                              1};
inline constexpr Endpoint kPluginUpdateCheck{"/tarsk/api/v2/plugin/update_check", "POST", "", 5, 3};

}  // namespace endpoints

// "https://" + GetServerHost() + the endpoint's path.
std::string ServerURL(const Endpoint& endpoint);

// A query component in form encoding: letters, digits, "-", "_", "." and "~" stay, a blank
// becomes "+", every other byte "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

// One segment of a URL path: as QueryEscape, but a blank becomes "%20"; "/", "?" and "%"
// are escaped too, so the text stays one segment.
std::string PathSegmentEscape(std::string_view text);

}  // namespace morvex::util
