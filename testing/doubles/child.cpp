#include "testing/doubles/child.h"

#include <vector>

#include "base/executil.h"

extern char** environ;

namespace morvex::doubles {

base::Result<std::string> RunTestInChild(const std::string& test, const std::string& extraEnv) {
  executil::Cmd cmd;
  cmd.Path = "/proc/self/exe";
  cmd.Args = {"test", "--gtest_filter=" + test};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(extraEnv);
  cmd.Env = env;
  std::string out;
  auto ran = cmd.CombinedOutput(out);
  if (!ran) return base::Fail(base::Errorf("{}\n{}", ran.error().Message(), out));
  return out;
}

}  // namespace morvex::doubles
