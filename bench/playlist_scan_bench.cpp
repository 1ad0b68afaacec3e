// Library scan plus encoding of a tree of 10,000 media files in 500 folders, each file
// with a subtitle, a poster and a thumbnail, against a bare walk of the same tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include "bench_tree.h"
#include "playlist/document.h"
#include "playlist/scan.h"

namespace {

using qk::bench::BenchTree;
using qk::bench::num;

// 25 shows of 20 seasons of 20 episodes: 500 media folders below 25 folders without.
BenchTree& tree() {
  static BenchTree* t = [] {
    auto* t = new BenchTree;
    for (int s = 1; s <= 25; ++s) {
      std::string show = "Show " + num(s, 3);
      t->dir(show);
      for (int z = 1; z <= 20; ++z) {
        std::string season = show + "/Season " + num(z, 2);
        t->dir(season);
        for (int e = 1; e <= 20; ++e) {
          std::string ep = season + "/Episode " + num(e, 2);
          t->file(ep + ".mp4");
          t->file(ep + ".srt");
          t->file(ep + "-poster.jpg");
          t->file(ep + "_thumb.png");
        }
      }
    }
    return t;
  }();
  return *t;
}

void BM_ScanAndEncode(benchmark::State& state) {
  const std::string root = tree().root();
  size_t bytes = 0;
  for (auto _ : state) {
    qk::plPlaylist doc = qk::plScan(root, "http://192.168.1.20:8000", "Library");
    std::string text = qk::encodePlaylist(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

void BM_BareWalkLstat(benchmark::State& state) {
  const std::string root = tree().root();
  long n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = qk::bench::bareWalk(root));
  state.counters["entries"] = static_cast<double>(n);
}

void BM_BareWalkFstatat(benchmark::State& state) {
  const std::string root = tree().root();
  long n = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        n = qk::bench::bareWalkAt(::open(root.c_str(), O_RDONLY | O_DIRECTORY)));
  state.counters["entries"] = static_cast<double>(n);
}

}  // namespace

BENCHMARK(BM_BareWalkLstat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareWalkFstatat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  tree();  // built before any timing
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &tree();
  return 0;
}
