// Test support: runs a program as a child process and collects what it prints.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace morvex::testing_process {

struct Outcome {
  std::string out;
  std::string err;
  // The exit status, or 128 + the signal that ended it; -1 when it could not start.
  int status = -1;
};

// Runs `program` with `args` (argv[0] is the program itself) and exactly the environment
// `env` ("NAME=value" entries), standard input from /dev/null, and waits for it.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env);
// The same, calling started with the child's process id as soon as it runs (before its
// output is read), e.g. to have it killed at some moment.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::function<void(pid_t)>& started);

// The same with `input` written to the child's standard input, which then ends (the rest of
// the input is dropped when the child stops reading).
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& input,
                   const std::function<void(pid_t)>& started = {});

// This process's environment without the entries whose names start with one of `drop`.
std::vector<std::string> CurrentEnvironmentWithout(const std::vector<std::string>& drop);

}  // namespace morvex::testing_process
