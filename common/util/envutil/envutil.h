// Package envutil: the start-up choice of how commands are looked up on the search path.
// Depends on nothing of the project.
#pragma once

namespace morvex::envutil {

// Called first by each program's entry, before any command is run. Command look-up
// (executil::LookPath) never accepts a match found through a relative or empty entry of
// PATH: a root agent must not run a program planted in its working directory. So there
// is no refusal to clear and this does nothing; it stays so the entry points keep their
// fixed order of start-up steps.
void ClearExecErrDot();

}  // namespace morvex::envutil
