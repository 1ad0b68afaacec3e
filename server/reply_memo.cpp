#include "server/reply_memo.h"

#include <functional>

#include "http/date.h"

namespace qk::http {

namespace {

// Entries per thread, each the place of the targets that hash to it: enough
// for the files a page or a player asks for in turn, little memory.
constexpr size_t kEntries = 64;
// Targets and heads beyond these sizes are not kept.
constexpr size_t kMaxTarget = 1024;
constexpr size_t kMaxHead = 2048;

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// Request fields that no handler reads (the ones read are Host, for the
// transport's own check, Range and the If- fields): a request with any other
// goes through the chain.
bool unreadField(std::string_view name) {
  switch (name.size()) {
    case 3:
      return equalFold(name, "DNT");
    case 4:
      return equalFold(name, "Host");
    case 6:
      return equalFold(name, "Accept") || equalFold(name, "Origin") || equalFold(name, "Pragma");
    case 7:
      return equalFold(name, "Referer");
    case 8:
      return equalFold(name, "Priority");
    case 10:
      return equalFold(name, "Connection") || equalFold(name, "User-Agent");
    case 13:
      return equalFold(name, "Cache-Control");
    case 15:
      return equalFold(name, "Accept-Encoding") || equalFold(name, "Accept-Language");
    case 25:
      return equalFold(name, "Upgrade-Insecure-Requests");
    default:
      break;
  }
  // The browsers' fetch metadata and client hints (Sec-Fetch-Mode, Sec-CH-UA, ...).
  return startsWithFold(name, "Sec-");
}

}  // namespace

bool ReplyMemo::eligible(const Request& req, bool keepAlive) {
  const bool version = (req.versionMajor == 1 && req.versionMinor == 1) || req.versionMajor == 2;
  if (!keepAlive || !version || req.method != "GET") return false;
  for (const HeaderMap::Field& f : req.headers)
    if (!unreadField(f.name)) return false;
  return true;
}

ReplyMemo::Entry& ReplyMemo::entryFor(const Request& req) {
  return entries_[std::hash<std::string_view>{}(req.path) % kEntries];
}

ReplyMemo::Entry* ReplyMemo::find(const Handler& handler, const Request& req) {
  if (!entries_) return nullptr;
  Entry& e = entryFor(req);
  if (e.handler != &handler || e.path != req.path || e.rawPath != req.rawPath ||
      e.rawQuery != req.rawQuery)
    return nullptr;
  return &e;
}

ReplyMemo::Entry& ReplyMemo::claim(const Handler& handler, const Request& req) {
  if (Entry* e = find(handler, req)) return *e;
  if (!entries_) entries_ = std::make_unique<Entry[]>(kEntries);
  Entry& e = entryFor(req);
  e.handler = &handler;
  e.path = req.path;
  e.rawPath = req.rawPath;
  e.rawQuery = req.rawQuery;
  e.head.clear();
  e.fields.clear();
  return e;
}

bool ReplyMemo::answer(const Handler& handler, const Request& req, Response& res,
                       std::string& out) {
  Entry* e = find(handler, req);
  if (e == nullptr || e->head.empty()) return false;
  if (!handler.answerAgain(req, e->headBasis, res)) {
    e->handler = nullptr;  // the chain answers, and its reply may be kept anew
    return false;
  }
  const std::string& date = currentDate();
  out.clear();
  // Room for a body that goes in the same write.
  out.reserve(e->head.size() + date.size() + 10 + res.body().size());
  out.append(e->head).append("Date: ").append(date).append("\r\n\r\n");
  return true;
}

void ReplyMemo::keep(const Handler& handler, const Request& req, const Response& res,
                     std::string_view head) {
  const ReplyBasis& basis = res.basis();
  if (!basis.set || res.status() != 200) return;
  const std::string_view* date = res.header().get("Date");
  if (date == nullptr) return;
  // The head must end "\r\nDate: <date>\r\n\r\n".
  const size_t tail = 2 + 6 + date->size() + 4;
  if (head.size() <= tail || head.size() > kMaxHead) return;
  const std::string_view end = head.substr(head.size() - tail);
  if (!end.starts_with("\r\nDate: ") || end.substr(8, date->size()) != *date ||
      !end.ends_with("\r\n\r\n"))
    return;
  if (req.path.size() + req.rawPath.size() + req.rawQuery.size() > kMaxTarget) return;
  Entry& e = claim(handler, req);
  e.headBasis = basis;
  e.head.assign(head.substr(0, head.size() - tail + 2));
}

const ReplyMemo::Fields* ReplyMemo::answerFields(const Handler& handler, const Request& req,
                                                 Response& res) {
  Entry* e = find(handler, req);
  if (e == nullptr || e->fields.lengths.empty()) return nullptr;
  if (!handler.answerAgain(req, e->fieldsBasis, res)) {
    e->handler = nullptr;
    return nullptr;
  }
  return &e->fields;
}

void ReplyMemo::keepFields(const Handler& handler, const Request& req, const Response& res,
                           const Fields& fields) {
  const ReplyBasis& basis = res.basis();
  if (!basis.set || res.status() != 200 || fields.lengths.empty()) return;
  if (fields.bytes.size() > kMaxHead) return;
  if (req.path.size() + req.rawPath.size() + req.rawQuery.size() > kMaxTarget) return;
  Entry& e = claim(handler, req);
  e.fieldsBasis = basis;
  e.fields = fields;
}

[[gnu::noinline]] ReplyMemo& ReplyMemo::ofThisThread() {
  thread_local ReplyMemo memo;
  return memo;
}

}  // namespace qk::http
