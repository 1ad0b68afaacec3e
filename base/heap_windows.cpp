/*
 * Asks _msize, which needs a block from the same runtime's heap.
 */
#include "base/heap.h"

#include <malloc.h>

namespace qk {

std::size_t heapBlockSize(void* block) { return _msize(block); }

}  // namespace qk
