/*
 * Turns an errno value into text, falling back to its number when strerror_s fails.
 */
#include <cstring>

#include "base/errno_text.h"

namespace qk {

std::string errnoText(int err) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, err) != 0) return "error " + std::to_string(err);
  return buf;
}

}  // namespace qk
