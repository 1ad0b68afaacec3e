/*
 * Installs the keep before OPENSSL_init_ssl, whose own allocations would make it too late.
 */
#include "server/openssl_start.h"

#include <openssl/ssl.h>

#include "server/openssl_memory.h"

namespace qk::http {

void startOpenSsl() {
  keepRecordBuffers();
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace qk::http
