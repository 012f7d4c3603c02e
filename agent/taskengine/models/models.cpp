#include "agent/taskengine/models/models.h"
