// The per-request hot paths: a GET's head bytes through Beast's parser into our
// Request, the handler chain against a temporary directory, and the response head
// rendered (what one HTTP/1.1 keep-alive request costs the server short of the
// socket calls); and its parts: range parsing, content-type lookup, the Date text.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <limits>
#include <string>

#include "bench_tree.h"
#include "files/content_type.h"
#include "files/handler_chain.h"
#include "files/ranges.h"
#include "http/chain.h"
#include "http/date.h"
#include "http/http.h"
#include "server/http1.h"
#include "server/http1_parser.h"

namespace {

using boost::beast::error_code;
using namespace qk::http;

// Built on the first call and shared by the benchmarks. The static holds only a pointer, so
// nothing is destroyed by itself at exit: main deletes the tree, which removes the directory, and
// no benchmark may run after that.
qk::bench::BenchTree& tree() {
  static qk::bench::BenchTree* t = [] {
    auto* t = new qk::bench::BenchTree;
    t->dir("hls");
    // Written by hand because BenchTree::file makes empty files, and this one needs a body of 1024
    // bytes.
    int fd =
        ::open((t->root() + "/1k.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string kb(1024, 'x');
    if (fd >= 0) {
      (void)!::write(fd, kb.data(), kb.size());
      ::close(fd);
    }
    fd = ::open((t->root() + "/hls/seg042.ts").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0644);
    // ftruncate sets the length, 192512 bytes, without writing any data; the content reads as
    // zeros.
    if (fd >= 0) {
      (void)!::ftruncate(fd, 188 * 1024);
      ::close(fd);
    }
    return t;
  }();
  return *t;
}

// What a browser's media player sends.
std::string browserHead(std::string_view target, std::string_view extra = "") {
  std::string h = "GET ";
  h.append(target);
  h.append(
      " HTTP/1.1\r\n"
      "Host: 192.168.1.20:8000\r\n"
      "Connection: keep-alive\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36\r\n"
      "Accept: */*\r\n"
      "Origin: http://localhost:3000\r\n"
      "Referer: http://localhost:3000/\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Accept-Language: en-US,en;q=0.9\r\n");
  // extra must be whole header lines, each with its own line end, because the empty line that
  // closes the head follows directly.
  h.append(extra);
  h.append("\r\n");
  return h;
}

// One keep-alive request: the transport's objects are reused, as a connection does.
void headToHead(benchmark::State& state, const std::string& head) {
  // Built outside the loop, so that setting up the chain is not timed.
  auto chain = buildHandlerChain(tree().root(), false);
  Request req;
  Response res;
  std::string out;
  // clear keeps this capacity, so a head of up to 4096 bytes is rendered without growing the
  // string.
  out.reserve(4096);
  for (auto _ : state) {
    req.headers.clear();
    res.clear();
    // A Beast parser reads a single message, so each pass needs a new one, while req, res and out
    // live on.
    RequestParser parser(req);
    error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    // The whole head goes in with one put, so a header still unfinished here is a failure too. The
    // run stops with an error instead of timing a request that was never answered; SkipWithError
    // does not leave the loop, hence the break.
    if (ec || !parser.is_header_done()) {
      state.SkipWithError("parse failed");
      break;
    }
    chain->handle(res, req);
    finishReply(res, req, ReplyKind::answer);
    out.clear();
    renderHead(out, res, req.versionMinor, {});
    benchmark::DoNotOptimize(out.data());
  }
  // The length of the last response head rendered, not of the request.
  state.counters["head_bytes"] = static_cast<double>(out.size());
}

void BM_HeadToHead_1KiB(benchmark::State& state) { headToHead(state, browserHead("/1k.bin")); }
void BM_HeadToHead_SegmentRange(benchmark::State& state) {
  // Asks for the first 65536 of the segment's 192512 bytes, so the range lies wholly inside the
  // file.
  headToHead(state, browserHead("/hls/seg042.ts", "Range: bytes=0-65535\r\n"));
}
void BM_HeadToHead_NotFound(benchmark::State& state) {
  // The tree has no such file, so this times the answer to a failed look-up.
  headToHead(state, browserHead("/missing.bin"));
}

// The parsing share of headToHead: the same browser head without a Range line, and no handler or
// rendering.
void BM_ParseHeadOnly(benchmark::State& state) {
  const std::string head = browserHead("/hls/seg042.ts");
  Request req;
  for (auto _ : state) {
    req.headers.clear();
    RequestParser parser(req);
    error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    benchmark::DoNotOptimize(req.path.data());
  }
}

// The request is put together by hand and answered once before the loop. Each pass then renders
// that same finished response, so neither parsing nor file access is in the time.
void BM_RenderHeadOnly(benchmark::State& state) {
  Response res;
  Request req;
  req.method = "GET";
  auto chain = buildHandlerChain(tree().root(), false);
  req.headers.add("Host", "x");
  parseTarget("/1k.bin", false, req);
  chain->handle(res, req);
  finishReply(res, req, ReplyKind::answer);
  std::string out;
  for (auto _ : state) {
    out.clear();
    renderHead(out, res, 1, {});
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ParseRange(benchmark::State& state) {
  static const std::string_view headers[] = {"bytes=0-65535", "bytes=1048576-", "bytes=-500",
                                             "bytes=0-0,-1", "bytes=0-99,200-299,400-499"};
  const std::string_view h = headers[state.range(0)];
  for (auto _ : state) {
    // Against 4194304 bytes, "bytes=1048576-" leaves the last 3145728, "bytes=-500" starts at
    // 4193804, and "bytes=0-0,-1" asks for the first and the last byte.
    RangeDecision d = parseRange(h, 4u << 20);
    benchmark::DoNotOptimize(d.ranges.data());
  }
  state.SetLabel(std::string(h));
}

void BM_ContentTypeLookup(benchmark::State& state) {
  static const std::string_view exts[] = {".ts", ".m3u8", ".MP4", ".unknownext"};
  const ContentTypeTable& table = ContentTypeTable::process();
  const std::string_view ext = exts[state.range(0)];
  for (auto _ : state) {
    const std::string* t = table.lookup(ext);
    // Only the pointer is kept and never followed, so an extension that is not found can be timed
    // like the others.
    benchmark::DoNotOptimize(t);
  }
  state.SetLabel(std::string(ext));
}

void BM_CurrentDate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(currentDate().data());
}

}  // namespace

BENCHMARK(BM_HeadToHead_1KiB);
BENCHMARK(BM_HeadToHead_SegmentRange);
BENCHMARK(BM_HeadToHead_NotFound);
BENCHMARK(BM_ParseHeadOnly);
BENCHMARK(BM_RenderHeadOnly);
// The arguments are indexes into the benchmark's own array and both ends count: 0 to 4 for five
// headers, 0 to 3 below for four extensions. A bound past the array would read outside it, so
// change the two together.
BENCHMARK(BM_ParseRange)->DenseRange(0, 4);
BENCHMARK(BM_ContentTypeLookup)->DenseRange(0, 3);
BENCHMARK(BM_CurrentDate);

int main(int argc, char** argv) {
  tree();                       // made before any timing, removed at the end
  ContentTypeTable::process();  // built once per process, before any request
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &tree();
  return 0;
}
