// Package cli: the command-line framework of the agent and the plug-in manager: a tree of
// commands with flags, the argument parser, help pages, "Did you mean" suggestions, error
// reports with their exit statuses, and shell completion through COMP_LINE and
// COMP_POINT. Texts come from package i18n (cli/i18n). Depends on base only; never on the
// agent's packages.
#pragma once

#include "cli/command.h"     // IWYU pragma: export
#include "cli/completion.h"  // IWYU pragma: export
#include "cli/flag.h"        // IWYU pragma: export
#include "cli/i18n/i18n.h"   // IWYU pragma: export
#include "cli/output.h"      // IWYU pragma: export
#include "cli/parser.h"      // IWYU pragma: export
#include "cli/suggest.h"     // IWYU pragma: export
