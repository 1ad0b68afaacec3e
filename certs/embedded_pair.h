// The built-in certificate pair, compiled in by the build from two PEM files
// (certs/CMakeLists.txt). Constant data, safe from any thread. The key is the
// build's secret: it is never printed or logged, and leaves only by the export.
#pragma once

#include <string_view>

namespace qk {

// One CERTIFICATE PEM block, no final line break.
extern const std::string_view embeddedCertPEM;
// The matching private key in PEM form, no final line break.
extern const std::string_view embeddedKeyPEM;

}  // namespace qk
