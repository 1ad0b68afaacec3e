#include "http/reply_memo.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

namespace qk::http {

namespace {

// Entries per thread, each the place of the targets that hash to it: enough
// for the files a page or a player asks for in turn, little memory.
constexpr size_t kEntries = 64;
// Targets and fields beyond these sizes are not kept.
constexpr size_t kMaxTarget = 1024;
constexpr size_t kMaxFields = 2048;

// A target's answer, with what it was made from.
struct Entry {
  const ReplyMemo* memo = nullptr;      // null: unused
  std::string path, rawPath, rawQuery;  // the target, as the request gave it
  ReplyBasis basis;
  KeptAnswer answer;
};

struct Kept {
  std::unique_ptr<Entry[]> entries;  // made at the first keep
  Entry& entryFor(const Request& r) {
    return entries[std::hash<std::string_view>{}(r.path) % kEntries];
  }
};

// The calling thread's entries (the handler never suspends, so no other
// thread's are used meanwhile).
[[gnu::noinline]] Kept& keptOnThisThread() {
  thread_local Kept kept;
  return kept;
}

bool sameTarget(const Entry& e, const Request& r) {
  return e.path == r.path && e.rawPath == r.rawPath && e.rawQuery == r.rawQuery;
}

// Whether fields are small enough to keep.
bool keepable(const HeaderMap& fields) {
  size_t size = 0;
  for (const HeaderMap::Field& f : fields) size += f.name.size() + f.value.size() + 4;
  return size <= kMaxFields;
}

}  // namespace

ReplyMemo::ReplyMemo(std::shared_ptr<const Handler> next)
    : next_(std::move(next)), read_(next_->fieldsRead()) {
  auto mark = [this](std::string_view name) {
    if (name.empty()) {
      std::fill(std::begin(firstLetters_), std::end(firstLetters_), true);
      return;
    }
    const unsigned char c = static_cast<unsigned char>(name[0]);
    firstLetters_[c] = true;
    if (c >= 'a' && c <= 'z') firstLetters_[c - 'a' + 'A'] = true;
    if (c >= 'A' && c <= 'Z') firstLetters_[c - 'A' + 'a'] = true;
  };
  for (const std::string& n : read_.names) mark(n);
  for (const std::string& p : read_.prefixes) mark(p);
}

bool ReplyMemo::eligible(const Request& r) const {
  if (read_.all || r.method != "GET") return false;
  for (const HeaderMap::Field& f : r.headers)
    if (!f.name.empty() && firstLetters_[static_cast<unsigned char>(f.name[0])] &&
        read_.contains(f.name))
      return false;
  return true;
}

void ReplyMemo::handle(Response& w, const Request& r) const {
  if (!w.header().empty() || !eligible(r)) {
    next_->handle(w, r);
    return;
  }
  Kept& kept = keptOnThisThread();
  if (kept.entries) {
    Entry& e = kept.entryFor(r);
    if (e.memo == this && sameTarget(e, r)) {
      if (next_->answerAgain(r, e.basis, w)) {
        w.keptAs(&e.answer, true);
        return;
      }
      e.memo = nullptr;  // the chain answers, and its answer may be kept anew
    }
  }
  next_->handle(w, r);
  if (!w.basis().set || w.status() != 200 || !keepable(w.header())) return;
  if (r.path.size() + r.rawPath.size() + r.rawQuery.size() > kMaxTarget) return;
  if (!kept.entries) kept.entries = std::make_unique<Entry[]>(kEntries);
  Entry& e = kept.entryFor(r);
  e.memo = this;
  e.path = r.path;
  e.rawPath = r.rawPath;
  e.rawQuery = r.rawQuery;
  e.basis = w.basis();
  e.answer.status = w.status();
  e.answer.fields.assign(w.header());
  for (KeptAnswer::Rendering& rendering : e.answer.renderings) rendering.clear();
  w.keptAs(&e.answer, false);
}

void ReplyMemo::forgetThisThread() { keptOnThisThread().entries.reset(); }

}  // namespace qk::http
