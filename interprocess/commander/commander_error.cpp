#include "interprocess/commander/commander_error.h"

#include <memory>

namespace morvex::commander {

base::Error NewCommanderError(std::string code, std::string subCode, std::string message) {
  auto detail =
      std::make_shared<CommanderError>(std::move(code), std::move(subCode), std::move(message));
  std::string text = detail->Error();
  return base::Error::WithDetail(std::move(text), std::move(detail));
}

}  // namespace morvex::commander
