/*
 * Installs the keep and ignores a refusal, since OpenSSL works without it.
 */
#include "server/openssl_start.h"

#include "server/openssl_memory.h"

namespace qk::http {

void startOpenSsl() { keepRecordBuffers(); }

}  // namespace qk::http
