// FileServer, the static file handler: answers a request below the served
// directory with a file or ranges of it, a redirect to the canonical path, an
// index page, a directory listing or an error reply. Immutable once built;
// handle() runs on any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "files/content_type.h"
#include "files/open_file_cache.h"
#include "files/withheld.h"
#include "http/http.h"

namespace qk::http {

class FileServer : public Handler {
 public:
  // root: the served directory, absolute and clean. types: the content-type table
  // to use; null stands for the process table, built at the first lookup. files:
  // where descriptors are kept between requests; without one every request opens
  // its file afresh and the reply closes it. withheld: files answered as absent
  // (404) whatever they hold; the root's files of those names are looked up now.
  explicit FileServer(std::string root, const ContentTypeTable* types = nullptr,
                      std::shared_ptr<OpenFileCache> files = nullptr, WithheldFiles withheld = {});

  // A path (and raw path, when there is one) without a leading "/" gets the plain
  // 404. The file body is handed over as an open file and its regions; only
  // sniffing a file of unknown type reads from it (its first 512 bytes).
  void handle(Response& w, const Request& r) const override;
  // Range and the conditional fields (If-Match, If-None-Match, If-Modified-Since,
  // If-Unmodified-Since, If-Range).
  RequestFields fieldsRead() const override;
  // True when basis's file, opened as handle() would open it for r, is the same
  // file with the same size and modification time: the body is then the whole
  // of it, as handle() would give.
  bool answerAgain(const Request& r, const ReplyBasis& basis, Response& w) const override;

 private:
  const ContentTypeTable& types() const;
  OpenedFile open(const std::string& path, uint64_t receivedAt) const;
  // name (clean, "/...") ends in a withheld name.
  bool hasWithheldName(std::string_view name) const;
  // The open entry is, at this moment, one of the root's withheld files.
  bool isWithheldRootFile(const EntryStatus& st) const;
  // The open entry could be one (what makes the lookups of isWithheldRootFile
  // worth making); false stays false while its identity and size do.
  bool mayBeWithheldRootFile(const EntryStatus& st) const;

  std::string root_;
  const ContentTypeTable* types_;
  std::shared_ptr<OpenFileCache> files_;
  std::vector<std::string> withheldNames_;
  // What makes an open file worth the lookups of isWithheldRootFile: one of these
  // sizes, or the device and inode the root's withheld files had at start-up.
  std::vector<uint64_t> withheldSizes_;
  std::vector<FileIdentity> withheldAtStart_;
};

// The file handler's error reply: drops Cache-Control, Content-Encoding, Etag and
// Last-Modified, then gives the plain error reply.
void fileError(Response& w, int status, std::string_view message);

}  // namespace qk::http
