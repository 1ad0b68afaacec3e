// OpenSSL's heap, with TLS record buffers kept by each thread for the next
// connection that needs one.
//
// Connections give their record buffers back whenever they have nothing left to
// read or to send (SSL_MODE_RELEASE_BUFFERS), so that idle keep-alive
// connections hold none; a busy one then takes two of about 16 KiB and gives
// them back on every request. Blocks that size are the costliest the C library
// hands out (its per-thread caches stop far below), so each thread keeps a few
// of the ones given back and hands them out again, as it does its output
// buffers.
#pragma once

#include <cstddef>

namespace qk::http {

// Routes OpenSSL's allocations through the keep. It must come before OpenSSL
// allocates anything; false when it is too late (OpenSSL then keeps using the
// C library as it is).
bool keepRecordBuffers();

// The record buffers this thread keeps now.
int recordBuffersKept();

}  // namespace qk::http
