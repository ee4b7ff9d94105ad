/*
 * Fixes code32 at false for the whole run.
 */
#include "engines.h"

namespace diff {
// Without an earlier extern declaration, const would keep this file-local.
const bool code32 = false;
}
