#include "common/util/envutil/envutil.h"

namespace morvex::envutil {

void ClearExecErrDot() {}

}  // namespace morvex::envutil
