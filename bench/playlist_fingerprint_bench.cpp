// The watcher's fingerprint of a tree of 100,000 files in 1,000 folders (a quarter
// media, a quarter subtitles, half pictures and text, which don't count), against
// find DIR -printf '%P|%T@\n' > /dev/null on the same tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "bench_tree.h"
#include "playlist/watch.h"

extern char** environ;

namespace {

using qk::bench::BenchTree;
using qk::bench::num;

// 20 folders of 50 sub-folders of 100 files.
BenchTree& tree() {
  // Built on the first call and kept through a pointer, so that main decides when it is deleted.
  // After that delete the pointer dangles, and tree() must not be called again.
  static BenchTree* t = [] {
    auto* t = new BenchTree;
    for (int a = 1; a <= 20; ++a) {
      std::string top = "Collection " + num(a, 2);
      t->dir(top);
      for (int b = 1; b <= 50; ++b) {
        std::string dir = top + "/Album " + num(b, 2);
        t->dir(dir);
        // Four files for each of 25 stems make 100 files a folder, and 20 x 50 x 100 gives the
        // 100,000 files.
        for (int f = 1; f <= 25; ++f) {
          std::string stem = dir + "/Track " + num(f, 2);
          t->file(stem + ".mp4");
          t->file(stem + ".srt");
          t->file(stem + "-poster.jpg");
          t->file(stem + ".txt");
        }
      }
    }
    return t;
  }();
  return *t;
}

void BM_Fingerprint(benchmark::State& state) {
  const std::string root = tree().root();
  const std::string playlist = root + "/playlist.json";
  size_t bytes = 0;
  for (auto _ : state) {
    std::string fp = qk::playlistFingerprint(root, playlist);
    bytes = fp.size();
    benchmark::DoNotOptimize(fp.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_FindPrintf(benchmark::State& state) {
  const std::string root = tree().root();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Redirects descriptor 1 in the child only; the benchmark's own report still reaches its
  // standard output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The doubled backslash leaves a backslash and an "n" in the argument, which find itself turns
  // into a line feed.
  std::string format = "%P|%T@\\n";
  // The pointers lead into root and format, so both strings must stay alive and unchanged while
  // the loop runs. The null pointer ends the argument list.
  std::vector<char*> args = {const_cast<char*>("find"), const_cast<char*>(root.c_str()),
                             const_cast<char*>("-printf"), format.data(), nullptr};
  // RUSAGE_CHILDREN is a running total over all children waited for so far, earlier runs of this
  // benchmark included, so only the difference between two readings belongs to this run.
  struct rusage before;
  ::getrusage(RUSAGE_CHILDREN, &before);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "find", &actions, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("find did not start");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that cannot execute find may show up only here, as a non-zero exit status, rather
    // than as a posix_spawnp error.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("find failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  // find's own processor time (the CPU column shows only the waiting parent's).
  struct rusage after;
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto seconds = [](const struct timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  // User time plus system time, each as after minus before.
  double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
               seconds(before.ru_stime);
  // Milliseconds for one run of find: 2.5 s of processor time over 10 iterations gives 250.
  state.counters["find_cpu_ms"] = benchmark::Counter(cpu * 1000.0 / double(state.iterations()));
}

}  // namespace

// Wall-clock time is needed here because the parent sleeps in waitpid and uses almost no processor
// time itself. The fingerprint is timed the same way so that the two can be compared.
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  tree();  // built before any timing
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &tree();
  return 0;
}
