/*
 * Hands free heap pages back to the system, keeping no padding.
 */
#include "hub/docs/doc_budget.h"

#include <malloc.h>

namespace tessary::docs {

void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace tessary::docs
