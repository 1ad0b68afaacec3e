/*
 * Builds errors from errno values; pathError puts the operation and path before the text from
 * fromErrno, which it keeps as the cause.
 */
#include "base/error.h"

#include <cctype>

#include "base/errno_text.h"

namespace qk {

Error Error::fromErrno(int err) {
  std::string msg = errnoText(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error(std::move(msg));
}

Error Error::pathError(std::string_view op, std::string_view path, int err) {
  std::string ctx;
  // The 3 covers the space and the ": ".
  ctx.reserve(op.size() + path.size() + 3);
  ctx.append(op).append(" ").append(path).append(": ");
  return wrap(ctx, fromErrno(err));
}

}  // namespace qk
