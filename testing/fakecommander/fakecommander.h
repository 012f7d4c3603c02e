// Package fakecommander (test only): what a test needs to drive the fake commander program
// (fake_commander.cpp). The program is run as a commander is: "run-server --pidfile <file>
// --endpoint <protocol://path>", with QORV_AGENT_MESSAGEBUS and QORV_HANDSHAKE_TOKEN in its
// environment. It reads its settings from kSettingsFile in the directory of its argv[0], so
// each installed copy can behave differently.
#pragma once

#include <fstream>
#include <string>

namespace morvex::fakecommander {

// Lines "key=value": name (the plug-in name it registers as), mode (one of the modes of
// fake_commander.cpp; "normal" when missing), seconds (for "exits-after"), events (a file
// to which it appends one line per event), task (the task mode of a task whose annotation
// "containerName" names none; "normal" when missing) and pieces (how many pieces each
// writer of the "race" task mode sends; 50 when missing).
//
// Task modes: "normal" (writes the script as one piece, finalises with exit code 0, status 0),
// "reject-precheck", "reject-prepare" (the taskError's code is "Prepare&x=1"), "bad-params" (report
// parameters with a blank and a "#"), "fail-submit", "silent-PreCheckScript",
// "silent-PrepareScript", "silent-SubmitScript" (never answers that call), "pieces-2-1" ("two\n" as
// index 2, then "one\n" as index 1), "finalise-twice"
// ("first\n" with exit code 3 and status 0, then exit code 0, status 1 and an error),
// "never-finalises" (writes "early\n"), "exits-while-running" (writes "before exit\n" and
// exits) and "race" (8 writers of 20000-byte lines at once, the final status at the time-out plus 3
// s, then late pieces). Every pre-check answers "&x=1" as its report parameters unless the mode
// says otherwise; rejections and failures carry the taskError "<Call>", "<Call>Rejected",
// "<Call> rejected by the fake" (Call: PreCheck or Submit).
inline constexpr char kSettingsFile[] = "fakecommander.conf";

// The events it appends, each at the start of a line:
//   "started <pid> <arguments>"  at its start
//   "serving <endpoint>"         its server is up (again)
//   "registered <code> <text>"   the agent's answer to its registration
//   "token <token>"              the token it is about to register with
//   "register failed <error>"
//   "handshake"                  the agent called Handshake
//   "restart"                    SIGUSR1 arrived
//   "exit <status>"              it ends by itself
//   "call <Method> <submission>" a task call, in the order they arrive; PreCheckScript adds
//                                the command type, time-out and annotation JSON
//   "silent <Method>"            a call it will not answer
//   "wrote <index> <code> <text>", "finalised <exit code> <code> <text>"
//                                the agent's answer to an output piece or a final status
//   "race done"                  the "race" mode's writers have ended
struct Settings {
  std::string name = "VYQ-Test";
  std::string mode = "normal";
  int seconds = 0;
  std::string events;
  std::string task = "normal";
  int pieces = 0;
};

inline std::string SettingsText(const Settings& s) {
  return "name=" + s.name + "\nmode=" + s.mode + "\nseconds=" + std::to_string(s.seconds) +
         "\nevents=" + s.events + "\ntask=" + s.task + "\npieces=" + std::to_string(s.pieces) +
         "\n";
}

inline void WriteSettings(const std::string& dir, const Settings& s) {
  std::ofstream(dir + "/" + kSettingsFile, std::ios::trunc) << SettingsText(s);
}

}  // namespace morvex::fakecommander
