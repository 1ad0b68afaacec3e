// Starting OpenSSL the way this platform's build needs, before anything else of
// the program uses it. Platform code (openssl_start_posix.cpp,
// openssl_start_windows.cpp); called once, first thing in main.
#pragma once

namespace qk::http {

// Routes OpenSSL's heap through the record buffer keep (openssl_memory.h). On
// Linux that is all: OpenSSL starts itself on first use and reads the system's
// configuration, as every program on the machine does. On Windows it starts
// without reading any configuration file: the statically linked library would
// look for one in a folder named when it was built, which need not exist.
void startOpenSsl();

}  // namespace qk::http
