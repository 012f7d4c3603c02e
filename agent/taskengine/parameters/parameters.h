// Package parameters: the built-in parameters of task scripts, placeholders such as
// {{VYQ::InstanceId}} replaced by values of the task record's built-in table. Depends on
// base, agent/taskengine/taskerrors, common/util and common/networkcategory.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace morvex::parameters {

// Replaces every placeholder "{{", blanks, "VYQ", blanks, "::", blanks, a name of word
// characters, "-" and ".", blanks, "}}" by the table's value for the name, left to right;
// values are inserted as they are. When the table holds "InstanceName" with an empty value,
// the name is first read from the metadata service (only on a "vpc" instance) and stored
// back into the table, so later runs of the same record do not ask again.
// Errors: the execution error -12 "ResolvingInstanceNameFailed" when the name cannot be
// read; the setting error "InvalidEnvironmentParameter" ("The environment parameter <name>
// is invalid", for the first name the table lacks).
base::Result<std::string> ResolveBuiltinParameters(const std::string& commandContent,
                                                   std::map<std::string, std::string>& values);

}  // namespace morvex::parameters
