// Costs of running a provider from its private image under the supervisor, against the system
// tools that do the same file work (on /dev/shm, where the test account keeps its images):
//   - reusing a 256 MiB image (the source copied and hashed, the image re-hashed in full) against
//     `sha256sum` of the image;
//   - a first preparation of it against `cp` + `sha256sum` + `sync` of the copy;
//   - letting go of a supervised provider until the cleanup record arrives (p99).
// The image and the supervisor refuse root: run as root, the benchmark starts itself again as
// the test account that scripts/test creates. The ratios are printed after the runs.
//
//   build/release/bench/provider_containment_bench [--benchmark_filter=REGEX ...]
//     QM_BENCH_AS_ACCOUNT=1   set by the benchmark itself when it starts again as the test
//                             account; set by hand as root, the run stays root and is refused
//     (the images go in /dev/shm; setpriv, sha256sum, cp and sync from PATH)

#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "client/backend/macos_image.h"
#include "common/owned_process_macos.h"

namespace {

namespace fs = std::filesystem;
namespace image = client::backend::macos_image;
using client::backend::PinnedProvider;
using Clock = std::chrono::steady_clock;

constexpr std::size_t image_size = 256u << 20;

std::map<std::string, double> seconds_per_run;  // filled by the runs, read by main

struct Files {
  fs::path folder;
  fs::path source;
  fs::path image;
};

// A 256 MiB native program of this machine: a real program's bytes, then random filler.
const Files& files() {
  static const Files made = [] {
    Files f;
    f.folder = fs::path("/dev/shm") / ("qm-image-bench-" + std::to_string(::getpid()));
    fs::create_directories(f.folder);
    f.source = f.folder / "provider";
    std::ifstream program("/bin/true", std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(program), {});
    std::mt19937_64 random(7);
    bytes.reserve(image_size);
    while (bytes.size() < image_size) {
      const std::uint64_t word = random();
      bytes.append(reinterpret_cast<const char*>(&word), std::min<std::size_t>(8, image_size - bytes.size()));
    }
    std::ofstream(f.source, std::ios::binary) << bytes;
    fs::permissions(f.source, fs::perms(0755));
    return f;
  }();
  return made;
}

std::expected<PinnedProvider, std::string> prepare_image() {
  auto pinned = PinnedProvider::open(files().source.string());
  if (!pinned) return pinned;
  return image::prepare(std::move(*pinned));
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

template <class F>
void timed(benchmark::State& state, const std::string& name, F&& once) {
  double total = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    once(state);
    const double spent = std::chrono::duration<double>(Clock::now() - began).count();
    state.SetIterationTime(spent);
    total += spent;
  }
  seconds_per_run[name] = total / static_cast<double>(state.iterations());
}

void Sha256sumOfTheImage(benchmark::State& state) {
  auto prepared = prepare_image();
  if (!prepared) return state.SkipWithError(prepared.error().c_str());
  const std::string command = "sha256sum '" + prepared->path + "' >/dev/null";
  timed(state, "sha256sum", [&](benchmark::State&) { shell(command); });
}
BENCHMARK(Sha256sumOfTheImage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void ReuseImage(benchmark::State& state) {
  if (auto first = prepare_image(); !first) return state.SkipWithError(first.error().c_str());
  timed(state, "reuse", [&](benchmark::State& s) {
    if (auto again = prepare_image(); !again) s.SkipWithError(again.error().c_str());
  });
}
BENCHMARK(ReuseImage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void CpSha256sumSync(benchmark::State& state) {
  const fs::path copy = files().folder / "copy";
  const std::string command = "cp '" + files().source.string() + "' '" + copy.string() + "' && sha256sum '" +
                              copy.string() + "' >/dev/null && sync '" + copy.string() + "'";
  timed(state, "cp+sha256sum+sync", [&](benchmark::State& s) {
    s.PauseTiming();
    fs::remove(copy);
    s.ResumeTiming();
    shell(command);
  });
  fs::remove(copy);
}
BENCHMARK(CpSha256sumSync)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void FirstPreparation(benchmark::State& state) {
  auto existing = prepare_image();
  if (!existing) return state.SkipWithError(existing.error().c_str());
  const std::string path = existing->path;
  timed(state, "first", [&](benchmark::State& s) {
    s.PauseTiming();
    ::unlink(path.c_str());  // the owner may remove an image from the owner-only folder
    s.ResumeTiming();
    if (auto made = prepare_image(); !made) s.SkipWithError(made.error().c_str());
  });
}
BENCHMARK(FirstPreparation)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void LetGoToCleanup(benchmark::State& state) {
  const std::string client = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "client").string();
  boost::asio::io_context io;
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    common::process::Command sleeper("/usr/bin/sleep");
    sleeper.arg("30");
    auto started = common::owned_process_macos::spawn_with_supervisor(io.get_executor(), client, sleeper, std::nullopt);
    if (!started) {
      state.SkipWithError(started.error().message.c_str());
      break;
    }
    state.ResumeTiming();
    const auto began = Clock::now();
    {
      // Releasing the guard lets go and returns once {3, 0} came and the supervisor is gone.
      auto guard = std::move(started->second);
    }
    const double spent = std::chrono::duration<double>(Clock::now() - began).count();
    state.SetIterationTime(spent);
    samples.push_back(spent);
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.counters["p99_ms"] = p99 * 1000;
  seconds_per_run["let-go p99"] = p99;
}
BENCHMARK(LetGoToCleanup)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// As root, the same program again as the test account (the build folder must be readable by it).
void become_the_test_account(char** argv) {
  if (::geteuid() != 0 || std::getenv("QM_BENCH_AS_ACCOUNT")) return;
  if (::getpwnam("quillmarsh-test") == nullptr) {
    std::fputs("no account quillmarsh-test: run scripts/test as root once to create it\n", stderr);
    std::exit(1);
  }
  ::setenv("QM_BENCH_AS_ACCOUNT", "1", 1);
  std::vector<std::string> args = {"setpriv", "--reuid=quillmarsh-test", "--regid=quillmarsh-test", "--clear-groups",
                                   fs::read_symlink("/proc/self/exe").string()};
  for (char** arg = argv + 1; *arg; ++arg) args.emplace_back(*arg);
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  ::execvp("setpriv", pointers.data());
  std::perror("setpriv");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  become_the_test_account(argv);
  if (::chdir("/") != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto ratio = [](const char* a, const char* b) {
    if (!seconds_per_run.count(a) || !seconds_per_run.count(b)) return;
    std::printf("%-40s %.2fx\n", (std::string(a) + " / " + b).c_str(), seconds_per_run[a] / seconds_per_run[b]);
  };
  ratio("reuse", "sha256sum");
  ratio("first", "cp+sha256sum+sync");
  if (seconds_per_run.count("let-go p99")) std::printf("%-40s %.1f ms\n", "let-go to cleanup p99", seconds_per_run["let-go p99"] * 1000);
  // The image made here goes again; the source folder too.
  if (auto made = prepare_image()) ::unlink(made->path.c_str());
  fs::remove_all(files().folder);
  return 0;
}
