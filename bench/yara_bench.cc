// YARA benchmarks.
//
//   yara_bench [--rules N] [--samples N] [--rss_rules N,N,...]
//              [--rss_samples N] [--big_mib N] [kelto binary]
//
// The kelto program is taken from KELTO_BINARY (or the free argument); the
// upload rows are left out without it. Three measurements, each the median
// of repeated samples, interleaved where two programs are compared:
//   (a) parse and canonical print of one generated file of --rules rules
//       (10,000) into canonical rule texts, in this process,
//       against `yarac` compiling the same file when a yarac is on the PATH
//       (--samples pairs, default 5; the ratio of the two medians); without
//       yarac the time alone is printed;
//   (b) the peak RSS of `kelto yara upload` of one generated file of
//       10,000 and of 40,000 rules (--rss_rules) to a loopback Rules
//       service that accepts every rule, at parallel 8 (--rss_samples runs
//       of each size, taken in turn; default 3); target <= 64 MiB;
//   (c) the parser's peak heap while it parses and prints one rule whose hex
//       string takes --big_mib MiB (60) of text, as a multiple of that text
//       (--rss_samples runs); target <= 8; the same is printed, without a
//       row, for a long text string, for a hex string of alternations and
//       jumps, and for a long condition.
// Each result is also printed as a line "result<TAB>name<TAB>value<TAB>
// target" for bench/run. It judges nothing and exits 0 once it has run.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/flags.h"
#include "bench/common/grpc_server.h"
#include "bench/common/report.h"
#include "bench/common/spawn.h"
#include "bench/yara_corpus.h"
#include "plinthwork/frontend/api/rules.grpc.pb.h"
#include "yara/rule_file.h"

// Heap accounting for (c): every allocation of this process goes through
// these, so the live and the peak byte counts are exact.
namespace {
std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  size_t now = live_bytes += malloc_usable_size(p);
  size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void Release(void* p) {
  if (p == nullptr) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

namespace bench = ::kelto::bench;
namespace fe = ::orrindale::plinthwork::frontend::api;
namespace fs = std::filesystem;

using bench::Measure;
using bench::Median;
using bench::PrintResult;
using bench::Spawn;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string FirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Parses `text` and prints every rule in its canonical text, as a whole
// file is read before any of its rules is sent.
size_t ParseAndPrint(const std::string& text, size_t want_rules) {
  auto file = kelto::yara::ParseRuleFile(text);
  if (!file.ok() || file->pairs.size() != want_rules) {
    std::fprintf(
        stderr, "the corpus does not parse: %s\n",
        file.ok() ? "wrong rule count" : file.error().Message().c_str());
    std::exit(1);
  }
  size_t printed = 0;
  for (const kelto::yara::Pair& pair : file->pairs) printed += pair.rule.size();
  return printed;
}

// (a)
void CompareWithCompiler(const fs::path& work, int rules, int samples) {
  const std::string corpus = bench::YaraCorpus(rules);
  const fs::path source = work / "corpus.yar";
  const fs::path compiled = work / "corpus.yarc";
  const fs::path err = work / "yarac.err";
  WriteFile(source, corpus);
  const std::vector<std::string> env = bench::BenchEnv();
  std::vector<double> ours, theirs;
  std::string no_compiler;
  for (int i = 0; i < samples; ++i) {
    auto start = std::chrono::steady_clock::now();
    size_t printed = ParseAndPrint(corpus, static_cast<size_t>(rules));
    ours.push_back(SecondsSince(start));
    if (printed == 0) std::exit(1);
    if (!no_compiler.empty()) continue;
    bench::Run run = Spawn({"yarac", source.string(), compiled.string()}, env,
                           {.err = err.string()});
    if (!run.ok()) {
      no_compiler = run.status < 0
                        ? "no yarac on the PATH"
                        : "yarac failed on the corpus: " + FirstLine(err);
      theirs.clear();
      continue;
    }
    theirs.push_back(run.wall);
  }
  const double mine = Median(ours);
  std::printf(
      "parse and print of %d rules (%zu bytes), median of %d: %.1f ms\n", rules,
      corpus.size(), samples, mine * 1000);
  const std::string size = fmt::format("{} rules", rules);
  if (!no_compiler.empty()) {
    std::printf("%s; ratio not measured\n", no_compiler.c_str());
    PrintResult(fmt::format("yara: parse+print ms, {} (no yarac; median of {})",
                            size, samples),
                mine * 1000, "-");
    return;
  }
  const double compiler = Median(theirs);
  std::printf("yarac compile of the same file, median of %d: %.1f ms\n",
              samples, compiler * 1000);
  std::printf("ratio parse+print / yarac: %.4f\n", mine / compiler);
  PrintResult(fmt::format("yara: parse+print / yarac, {} (median of {})", size,
                          samples),
              mine / compiler, "-");
}

// A Rules service that accepts every rule and counts them.
class AcceptingRules final : public fe::Rules::Service {
 public:
  grpc::Status CreateRule(grpc::ServerContext*, const fe::CreateRuleRequest*,
                          ::orrindale::api::Rule*) override {
    ++created_;
    return grpc::Status::OK;
  }
  int TakeCount() { return created_.exchange(0); }

 private:
  std::atomic<int> created_{0};
};

// (b)
void UploadMemory(const fs::path& work, const std::string& kelto,
                  const std::vector<int>& sizes, int samples) {
  AcceptingRules service;
  int port = 0;
  std::unique_ptr<grpc::Server> server =
      bench::StartLoopbackGrpcServer(&service, &port);
  if (server == nullptr) {
    std::printf("no loopback server; upload rows not measured\n");
    return;
  }
  fs::create_directories(work / "home");
  const std::vector<std::string> env = bench::BenchEnv({
      "HOME=" + (work / "home").string(),
      "KELTO_PLAINTEXT=true",
      "KELTO_AUTH_TOKEN=bench",
      "KELTO_ENVIRONMENT_ID=bench",
      "KELTO_PARALLEL=8",
      "KELTO_PLINTHWORK_FRONTEND_ADDRESS=127.0.0.1:" + std::to_string(port),
  });

  std::vector<fs::path> files;
  for (int n : sizes) {
    files.push_back(work / fmt::format("rules-{}.yar", n));
    WriteFile(files.back(), bench::YaraCorpus(n));
  }
  std::vector<std::vector<double>> rss(sizes.size());
  std::vector<std::vector<double>> seconds(sizes.size());
  const fs::path err = work / "upload.err";
  for (int s = 0; s < samples; ++s) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      bench::Run run = Measure({kelto, "yara", "upload", files[i].string()},
                               env, {.err = err.string()});
      int created = service.TakeCount();
      if (!run.ok() || created != sizes[i]) {
        std::printf("upload of %d rules failed (exit %d, %d created): %s\n",
                    sizes[i], run.status, created, FirstLine(err).c_str());
        server->Shutdown();
        return;
      }
      rss[i].push_back(run.rss_mib);
      seconds[i].push_back(run.wall);
    }
  }
  server->Shutdown();
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::error_code ec;
    std::printf(
        "yara upload of %d rules (%ju bytes) at parallel 8, median of %d: "
        "%.2f s, peak RSS %.1f MiB (target <= 64)\n",
        sizes[i], fs::file_size(files[i], ec), samples, Median(seconds[i]),
        Median(rss[i]));
    PrintResult(
        fmt::format("yara upload: peak RSS MiB, {} rules (median of {})",
                    sizes[i], samples),
        Median(rss[i]), "<= 64");
  }
}

// The peak heap of parsing and printing `text`, as a multiple of its size.
double ParserHeapRatio(const std::string& text) {
  peak_bytes = live_bytes.load();
  const size_t before = live_bytes.load();
  {
    auto file = kelto::yara::ParseRuleFile(text);
    if (!file.ok() || file->pairs.size() != 1) {
      std::fprintf(
          stderr, "the big rule does not parse: %s\n",
          file.ok() ? "wrong rule count" : file.error().Message().c_str());
      std::exit(1);
    }
  }
  return static_cast<double>(peak_bytes.load() - before) /
         static_cast<double>(text.size());
}

// (c)
void ParserMemory(size_t big_mib, int samples) {
  const size_t size = big_mib << 20;
  struct Case {
    const char* what;
    std::string text;
  };
  std::vector<Case> cases;
  {
    std::string hex = "rule big_hex {\n  strings:\n    $h = { 4D";
    hex.reserve(size + 64);
    const char* const tokens[] = {" 5A", " ??", " 9?", " ?0", " E8"};
    for (size_t i = 0; hex.size() < size; ++i) hex += tokens[i % 5];
    hex += " }\n  condition:\n    $h\n}\n";
    cases.push_back({"hex string", std::move(hex)});
  }
  {
    std::string text = "rule big_text {\n  strings:\n    $t = \"";
    text.append(size, 'a');
    text += "\"\n  condition:\n    $t\n}\n";
    cases.push_back({"text string", std::move(text)});
  }
  {
    // A tenth of the size: alternations and jumps cost a token each.
    std::string alt = "rule big_alternations {\n  strings:\n    $h = { 4D";
    while (alt.size() < size / 10) alt += " ( 01 | 02 03 ) [1-4] 5A";
    alt += " }\n  condition:\n    $h\n}\n";
    cases.push_back({"hex string of alternations and jumps", std::move(alt)});
  }
  {
    // A tenth of the size: a condition costs a node per term.
    std::string cond = "rule big_condition {\n  condition:\n    true";
    while (cond.size() < size / 10) cond += " or filesize > 12";
    cond += "\n}\n";
    cases.push_back({"condition", std::move(cond)});
  }
  for (size_t c = 0; c < cases.size(); ++c) {
    std::vector<double> ratios;
    for (int s = 0; s < samples; ++s) {
      ratios.push_back(ParserHeapRatio(cases[c].text));
    }
    std::printf(
        "parser peak heap for one rule with a %s, %zu bytes of text, median "
        "of %d: %.2f x the text\n",
        cases[c].what, cases[c].text.size(), samples, Median(ratios));
    if (c == 0) {
      PrintResult(fmt::format("yara: parser heap / rule text, one {} MiB hex "
                              "string (median of {})",
                              big_mib, samples),
                  Median(ratios), "<= 8");
    }
  }
}

std::vector<int> ParseSizes(const std::string& list) {
  std::vector<int> sizes;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) sizes.push_back(std::atoi(item.c_str()));
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  int rules = 10000;
  int samples = 5;
  std::vector<int> rss_rules = {10000, 40000};
  int rss_samples = 3;
  size_t big_mib = 60;
  bench::Flags flags;
  flags.Int("--rules", &rules);
  flags.Count("--samples", &samples);
  flags.Add("--rss_rules",
            [&](const char* value) { rss_rules = ParseSizes(value); });
  flags.Count("--rss_samples", &rss_samples);
  flags.Size("--big_mib", &big_mib);
  std::vector<std::string> free;
  if (!flags.Parse(argc, argv, &free)) {
    std::fprintf(stderr,
                 "usage: yara_bench [--rules N] [--samples N] [--rss_rules "
                 "N,N] [--rss_samples N] [--big_mib N] [kelto binary]\n");
    return 2;
  }
  const std::string kelto = bench::KeltoBinary(free);
  const fs::path work = fs::temp_directory_path() /
                        ("kelto-yara-bench-" + std::to_string(getpid()));
  fs::create_directories(work);

  ParserMemory(big_mib, rss_samples);
  CompareWithCompiler(work, rules, samples);
  if (kelto.empty()) {
    std::printf("no kelto binary; upload rows not measured\n");
  } else {
    UploadMemory(work, kelto, rss_rules, rss_samples);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
