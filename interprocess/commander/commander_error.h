// Package commander: what the agent and its commander plug-ins share whichever side speaks:
// the commanders' three-part errors. The client and server of the commander protocol live
// in client/ and server/. Depends on base only.
#pragma once

#include <string>

#include "base/error.h"

namespace morvex::commander {

// A commander's error: Error() is "Code.SubCode: Message". Carried as the detail of a
// base::Error; find it with err.As<CommanderError>().
class CommanderError final : public base::ErrorDetail {
 public:
  CommanderError(std::string code, std::string subCode, std::string message)
      : code(std::move(code)), subCode(std::move(subCode)), message(std::move(message)) {}
  std::string Error() const { return code + "." + subCode + ": " + message; }
  // "SubCode: Message".
  std::string SubMessage() const { return subCode + ": " + message; }

  std::string code;
  std::string subCode;
  std::string message;
};

// A base::Error whose text is Error() of its CommanderError detail.
base::Error NewCommanderError(std::string code, std::string subCode, std::string message);

}  // namespace morvex::commander
