// Path cleaning and the file handler's name resolution. cleanPath of a rooted
// path never climbs above "/", and the whole handler chain, given any request
// target, never answers with a byte of a file outside its root: the served root
// sits next to a secret file and a secret directory, and no response may carry
// their contents or their names.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/path.h"
#include "files/handler_chain.h"
#include "http/chain.h"
#include "http/http.h"

namespace {

const char kSecret[] = "OUTSIDE-THE-ROOT-7d1e";

struct Tree {
  std::string top;
  std::string root;
  std::shared_ptr<const qk::http::Handler> chain;
  Tree() {
    char tmpl[] = "/tmp/qkfuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    top = tmpl;
    root = top + "/root";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/sub").c_str(), 0755);
    ::mkdir((top + "/" + kSecret + "-dir").c_str(), 0755);
    std::ofstream(root + "/inside.txt") << "inside";
    std::ofstream(root + "/sub/deeper.txt") << "deeper";
    std::ofstream(top + "/" + kSecret + ".txt") << kSecret;
    std::ofstream(top + "/" + kSecret + "-dir/f.txt") << kSecret;
    chain = qk::http::buildHandlerChain(root, false);
  }
};

// Only a successful reply's body counts: redirects and error replies may echo the
// request's own text back.
bool bodyRevealsSecret(const qk::http::Response& w) {
  if (w.status() != 200 && w.status() != 206) return false;
  std::string all;
  const qk::http::Body& b = w.body();
  for (const qk::http::Body::Piece& p : b.pieces()) {
    if (!p.fromFile) {
      all += p.bytes;
      continue;
    }
    std::string chunk(static_cast<size_t>(std::min<uint64_t>(p.length, 1 << 16)), '\0');
    ssize_t n = ::pread(b.file() ? b.file()->get() : -1, chunk.data(), chunk.size(),
                        static_cast<off_t>(p.offset));
    if (n > 0) all.append(chunk.data(), static_cast<size_t>(n));
  }
  return all.find("OUTSIDE-THE-ROOT") != std::string::npos ||
         all.find("root:x:0:0") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Lexical rule: a rooted path stays rooted and holds no ".." element.
  std::string clean = qk::cleanPath("/" + std::string(in));
  if (clean.empty() || clean.front() != '/' || clean.find("/../") != std::string::npos ||
      clean.ends_with("/..") || (clean.size() > 1 && clean.back() == '/'))
    std::abort();
  std::string joined = qk::joinPath(tree.root, clean);
  if (joined != tree.root && joined.rfind(tree.root + "/", 0) != 0) std::abort();

  // The handler: the input as a request target, and as an already decoded path.
  for (int form = 0; form < 2; ++form) {
    qk::http::Request r;
    r.method = "GET";
    if (form == 0) {
      if (!qk::http::parseTarget(in, false, r)) continue;
    } else {
      r.path = "/" + std::string(in);
    }
    qk::http::Response w;
    tree.chain->handle(w, r);
    if (bodyRevealsSecret(w)) std::abort();
  }
  return 0;
}
