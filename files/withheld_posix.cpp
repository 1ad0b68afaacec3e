/*
 * Compares two name elements byte for byte, so letter case and trailing dots count.
 */
#include "files/withheld.h"

namespace qk::http {

bool sameEntryName(std::string_view a, std::string_view b) { return a == b; }

}  // namespace qk::http
