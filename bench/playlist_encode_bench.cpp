// The playlist encoder alone: the exact JSON text of a library of 2,000 items in 50
// groups (what the watcher writes after a change), without the scan.
#include <benchmark/benchmark.h>

#include <string>

#include "playlist/document.h"

namespace {

// Left-pads with zeros and never cuts: num(7, 6) gives "000007", num(123, 2) gives "123". The size
// check must come before the subtraction, which is unsigned and would wrap for a number longer
// than width.
std::string num(int v, int width) {
  std::string s = std::to_string(v);
  return std::string(s.size() < static_cast<size_t>(width) ? width - s.size() : 0, '0') + s;
}

qk::plPlaylist library() {
  qk::plPlaylist doc;
  doc.ID = "3f9a2c4e-1b7d-4e0a-9c55-6a1d2b3c4d5e";
  doc.Title = "Vidéos de test";
  std::vector<qk::plGroup> groups;
  for (int g = 1; g <= 50; ++g) {
    qk::plGroup group;
    group.ID = "g" + num(g, 6);
    // The quotes have to be escaped in JSON, so the timed work includes escaping as well as plain
    // copying.
    group.Name = "Collection " + num(g, 2) + " / Album \"Live\" <2024>";
    for (int i = 1; i <= 40; ++i) {
      qk::plItem it;
      it.ID = group.ID + "-" + num(i, 4);
      it.Name = "Track " + num(i, 2) + " — naïve café";
      it.URL = "http://192.168.1.20:8000/Collection%20" + num(g, 2) + "/Track%20" + num(i, 2) +
               ".mp4";
      it.Type = "video/mp4";
      // Dropping the last four characters removes ".mp4", so ".../Track%2001.mp4" gives
      // ".../Track%2001-poster.jpg". A longer extension above would need a new count here and in
      // the subtitles.
      it.Poster = it.URL.substr(0, it.URL.size() - 4) + "-poster.jpg";
      it.Subtitle = {it.URL.substr(0, it.URL.size() - 4) + ".srt",
                     it.URL.substr(0, it.URL.size() - 4) + ".en.vtt"};
      group.Items.push_back(std::move(it));
    }
    groups.push_back(std::move(group));
  }
  doc.Groups = std::move(groups);
  return doc;
}

void BM_EncodePlaylist(benchmark::State& state) {
  const qk::plPlaylist doc = library();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = qk::encodePlaylist(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // The document is const, so the size from the last pass stands for each pass and can be
  // multiplied by the iteration count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_EncodePlaylist)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
