// Parse plus canonical print of a generated corpus of 10,000 rules.
//
// After the benchmarks the program compares one parse-and-print pass with a
// YARA compiler compiling the same corpus, when a "yarac" is on the PATH,
// and prints the ratio of the two times.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "bench/yara_corpus.h"
#include "yara/canonical.h"
#include "yara/parser.h"

extern char** environ;

namespace {

constexpr int kCorpusRules = 10000;

const std::string& Corpus() {
  static const std::string corpus = kelto::bench::YaraCorpus(kCorpusRules);
  return corpus;
}

// Parses the corpus and prints every rule; returns the printed size.
size_t ParseAndPrint(const std::string& corpus) {
  auto rules = kelto::yara::ParseRules(corpus);
  if (!rules.ok() || rules->size() != kCorpusRules) {
    std::fprintf(
        stderr, "corpus does not parse: %s\n",
        rules.ok() ? "wrong rule count" : rules.error().Message().c_str());
    std::exit(1);
  }
  size_t printed = 0;
  for (const kelto::yara::Rule& rule : *rules) {
    auto text = kelto::yara::CanonicalText(rule);
    if (!text.ok()) std::exit(1);
    printed += text->size();
  }
  return printed;
}

void BM_ParseAndPrint(benchmark::State& state) {
  const std::string& corpus = Corpus();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseAndPrint(corpus));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          kCorpusRules);
}
BENCHMARK(BM_ParseAndPrint)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  const std::string& corpus = Corpus();
  for (auto _ : state) {
    auto rules = kelto::yara::ParseRules(corpus);
    benchmark::DoNotOptimize(rules.ok());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          kCorpusRules);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Seconds that `yarac corpus output` took, or a negative value when it could
// not be run or failed.
double TimeCompiler(const std::filesystem::path& corpus,
                    const std::filesystem::path& output) {
  std::string program = "yarac";
  std::string in = corpus.string();
  std::string out = output.string();
  char* argv[] = {program.data(), in.data(), out.data(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "yarac", nullptr, nullptr, argv, environ) != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  double seconds = SecondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds;
}

void CompareWithCompiler() {
  const std::string& corpus = Corpus();
  constexpr int kRounds = 5;
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ParseAndPrint(corpus));
    best = std::min(best, SecondsSince(start));
  }
  std::printf("parse and print of %d rules: %.3f s\n", kCorpusRules, best);

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) {
    std::printf("no temporary directory; ratio not measured\n");
    return;
  }
  std::string pattern = (dir / "kelto-yara-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::printf("no temporary directory; ratio not measured\n");
    return;
  }
  std::filesystem::path work(pattern);
  std::filesystem::path source = work / "corpus.yar";
  std::filesystem::path compiled = work / "corpus.yarc";
  {
    std::ofstream file(source, std::ios::binary);
    file << corpus;
  }
  double compiler = -1;
  for (int i = 0; i < kRounds; ++i) {
    double seconds = TimeCompiler(source, compiled);
    if (seconds < 0) {
      compiler = -1;
      break;
    }
    compiler = compiler < 0 ? seconds : std::min(compiler, seconds);
  }
  std::filesystem::remove_all(work, ec);
  if (compiler < 0) {
    std::printf(
        "yarac not found or failed on the corpus; ratio not measured\n");
    return;
  }
  std::printf("yarac compile of the same corpus: %.3f s\n", compiler);
  std::printf("ratio parse+print / yarac: %.3f\n", best / compiler);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CompareWithCompiler();
  return 0;
}
