// The system's content-type registrations on POSIX systems: /etc/mime.types.
#include "files/content_type.h"

namespace qk::http {

std::vector<TypeRegistration> systemTypeRegistrations() {
  return readMimeTypesFile("/etc/mime.types");
}

}  // namespace qk::http
