#include "base/error.h"

#include <cctype>
#include <cstring>

namespace qk {

Error Error::fromErrno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg(text);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error(std::move(msg));
}

Error Error::pathError(std::string_view op, std::string_view path, int err) {
  std::string ctx;
  ctx.reserve(op.size() + path.size() + 3);
  ctx.append(op).append(" ").append(path).append(": ");
  return wrap(ctx, fromErrno(err));
}

}  // namespace qk
