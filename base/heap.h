// What the C library's heap says of a block it handed out. Platform code
// (heap_linux.cpp, heap_windows.cpp).
#pragma once

#include <cstddef>

namespace qk {

// The bytes usable in block, which came from malloc (at least what was asked).
std::size_t heapBlockSize(void* block);

}  // namespace qk
