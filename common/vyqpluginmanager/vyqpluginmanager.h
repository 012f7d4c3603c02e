// Package vyqpluginmanager: the plug-in library shared by the agent and the plug-in manager
// program: the installed-plug-in database and its record, the exit-code table, the
// machine's architecture word, the server's plug-in list and the install of a package from
// the server. Depends on base and common (log, pathutil, util, fuzzyjson, jsonutil,
// zipfile); never on the agent's packages.
#pragma once

#include "common/vyqpluginmanager/exiting_error.h"
#include "common/vyqpluginmanager/install.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "common/vyqpluginmanager/plugin_info.h"
#include "common/vyqpluginmanager/plugin_status.h"
