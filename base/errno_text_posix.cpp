#include <cstring>

#include "base/errno_text.h"

namespace qk {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace qk
