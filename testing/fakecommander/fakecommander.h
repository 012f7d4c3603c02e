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
// fake_commander.cpp; "normal" when missing), seconds (for "exits-after") and events (a file
// to which it appends one line per event).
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
struct Settings {
  std::string name = "VYQ-Test";
  std::string mode = "normal";
  int seconds = 0;
  std::string events;
};

inline std::string SettingsText(const Settings& s) {
  return "name=" + s.name + "\nmode=" + s.mode + "\nseconds=" + std::to_string(s.seconds) +
         "\nevents=" + s.events + "\n";
}

inline void WriteSettings(const std::string& dir, const Settings& s) {
  std::ofstream(dir + "/" + kSettingsFile, std::ios::trunc) << SettingsText(s);
}

}  // namespace morvex::fakecommander
