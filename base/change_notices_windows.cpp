#include "base/change_notices.h"

namespace qk {

// Files are not kept open between requests on Windows (an open file keeps its
// name in use), so there is nothing to keep watch for: every request opens its
// file afresh.
std::unique_ptr<ChangeNotices> ChangeNotices::open() { return nullptr; }

ChangeNotices::~ChangeNotices() = default;

bool ChangeNotices::watchRoute(const std::string&, const FileHandle&, Route& route, EntryStatus&) {
  route = Route{};
  return false;
}

void ChangeNotices::release(const Route&) {}

void ChangeNotices::drain(std::vector<Notice>&) {}

}  // namespace qk
