#include "server/openssl_start.h"

#include <openssl/ssl.h>

namespace qk::http {

void startOpenSsl() { OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

}  // namespace qk::http
