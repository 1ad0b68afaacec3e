/*
 * Passes the block to malloc_usable_size, which answers 0 for null.
 */
#include "base/heap.h"

#include <malloc.h>

namespace qk {

std::size_t heapBlockSize(void* block) { return malloc_usable_size(block); }

}  // namespace qk
