#include "server/openssl_start.h"

namespace qk::http {

void startOpenSsl() {}

}  // namespace qk::http
