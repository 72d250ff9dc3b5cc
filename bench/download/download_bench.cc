// Download benchmark: `kelto objects download` of one big object from a
// loopback server that streams it in 1 MiB chunks, against curl fetching
// the same bytes over loopback HTTP, against a plain gRPC client (the
// transport's ceiling: kelto's channel settings and heap settings, no
// checks, straight to a file) and against the SHA-256 of the same bytes in
// memory, one stream (the check's ceiling: kelto cannot end before it has
// hashed what it received, however well the two overlap).
//
//   download_bench [--size_mib N] [--runs N] [--small N] [--small_runs N]
//                  [--parallel N] [--env NAME=VALUE]... [kelto binary]
//
// The kelto program is taken from KELTO_BINARY (or the free argument). The
// object (--size_mib, 1 GiB) is named by its SHA-256, so kelto checks the
// content as it would for any real object. After one warm-up round that is
// not counted, each of `--runs` rounds (default 5) runs the four
// contenders once, the order rotating from round to round. Each object is
// deleted as soon as its run ends, so that every run writes into pages the
// one before it has just freed and none is written back to disk. It prints
// every sample (wall time, and CPU time, peak RSS and minor faults of the
// program alone), the median and spread of each contender, then one table
// with the medians: kelto / curl (target <= 1.0), kelto / the larger of
// the plain client and the digest alone (target <= 1.1: a verified
// download is bounded by both), kelto / plain client (no target: where the
// digest alone takes longer than the plain client, that ratio says how fast
// the processor hashes, not how close kelto comes), kelto's CPU time per
// GiB (target <= 1.5 s) and peak RSS (target <= 64 MiB), and the rate of
// `--small` objects (1,000) of 4 KiB at parallel `--parallel` (8), the
// median of `--small_runs` runs (3). `--env` adds a variable to the runs
// of kelto and of the plain client only (to try another allocator through
// LD_PRELOAD, say); the digest runs with the environment curl gets. Each
// row is also printed as "result<TAB>name<TAB>value<TAB>target" for
// bench/run; a row with a failed sample gives "failed" for its value. It
// judges nothing and exits 0 once the runs have happened.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/heap.h"
#include "bench/common/flags.h"
#include "bench/common/grpc_server.h"
#include "bench/common/loopback_listener.h"
#include "bench/common/report.h"
#include "bench/common/spawn.h"
#include "crypto/hashes/sha256.h"
#include "plinthwork/frontend/api/objects.grpc.pb.h"

namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
namespace fs = std::filesystem;
using ::kelto::bench::Measure;
using ::kelto::bench::Median;
using ::kelto::bench::Run;

constexpr size_t kChunk = 1 << 20;
constexpr size_t kSmallSize = 4096;
constexpr size_t kWritePiece = 256 * 1024;

// The SHA-256 in `digest`; a library that cannot compute it ends
// the benchmark, which has nothing to measure without the names.
std::string DigestOrExit(::kelto::errors::Result<std::string> digest) {
  if (!digest.ok()) {
    std::fprintf(stderr, "download_bench: %s\n",
                 digest.error().Message().c_str());
    std::exit(1);
  }
  return std::move(digest).value();
}

// The big object: `size` bytes, one pseudo-random block of 1 MiB repeated
// (with a first byte of its own per block, so that no two blocks are alike).
class BigObject {
 public:
  explicit BigObject(size_t size) : size_(size), block_(kChunk, '\0') {
    uint32_t x = 2463534242u;
    for (char& c : block_) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
  }
  size_t size() const { return size_; }
  size_t Blocks() const { return (size_ + kChunk - 1) / kChunk; }
  // Block `i` into `*out`. When `*out` holds the block before it, only
  // what differs is written, so that serving costs the servers little.
  void Block(size_t i, std::string* out) const {
    size_t n = std::min(kChunk, size_ - i * kChunk);
    if (out->size() != n || i == 0) out->assign(block_, 0, n);
    (*out)[0] = static_cast<char>(i);
  }

 private:
  size_t size_;
  std::string block_;
};

// The SHA-256 of `big`, hashed block by block as the download hashes its
// chunks, in one stream.
std::string Sha256Of(const BigObject& big) {
  ::kelto::hashes::Sha256 sha;
  std::string block;
  for (size_t i = 0; i < big.Blocks(); ++i) {
    big.Block(i, &block);
    sha.Update(block);
  }
  return DigestOrExit(sha.Finish());
}

// Serves the big object and `small` objects of kSmallSize bytes, each
// named by its SHA-256.
class Objects final : public fe::Objects::Service {
 public:
  Objects(const BigObject& big, const std::string& big_sha256, int small)
      : big_(big), big_sha256_(big_sha256) {
    for (int i = 0; i < small; ++i) {
      std::string data(kSmallSize, static_cast<char>(i));
      std::memcpy(data.data(), &i, sizeof i);
      std::string hash = DigestOrExit(::kelto::hashes::Sha256Hex(data));
      small_hashes_.push_back(hash);
      small_[hash] = std::move(data);
    }
  }
  const std::vector<std::string>& small_hashes() const { return small_hashes_; }

  grpc::Status GetObject(grpc::ServerContext*,
                         const fe::EnvironmentObjectId* request,
                         grpc::ServerWriter<fe::ObjectChunk>* writer) override {
    fe::ObjectChunk chunk;
    if (request->sha256() == big_sha256_) {
      for (size_t i = 0; i < big_.Blocks(); ++i) {
        big_.Block(i, chunk.mutable_data());
        if (!writer->Write(chunk)) return grpc::Status::CANCELLED;
      }
      return grpc::Status::OK;
    }
    auto it = small_.find(request->sha256());
    if (it == small_.end()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such object");
    }
    chunk.set_data(it->second);
    writer->Write(chunk);
    return grpc::Status::OK;
  }

 private:
  const BigObject& big_;
  const std::string big_sha256_;
  std::map<std::string, std::string> small_;
  std::vector<std::string> small_hashes_;
};

// Serves the big object to every HTTP request, one connection at a time.
class HttpServer {
 public:
  explicit HttpServer(const BigObject& big) : big_(big) {
    listener_.Start([this](int c) { Serve(c); });
  }
  std::string url() const { return listener_.url(); }

 private:
  void Serve(int c) {
    char req[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, req, sizeof req);
      if (n <= 0) break;
      head.append(req, static_cast<size_t>(n));
    }
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big_.size()) +
        "\r\nConnection: close\r\n\r\n";
    bool ok = write(c, reply.data(), reply.size()) > 0;
    for (size_t i = 0; ok && i < big_.Blocks(); ++i) {
      big_.Block(i, &block_);
      for (size_t off = 0; ok && off < block_.size();) {
        ssize_t w = write(c, block_.data() + off, block_.size() - off);
        ok = w > 0;
        if (ok) off += static_cast<size_t>(w);
      }
    }
    close(c);
  }

  const BigObject& big_;
  std::string block_;  // reused from block to block and from run to run
  // Last, so that it stops accepting before the rest is gone.
  ::kelto::bench::LoopbackListener listener_;
};

// A fresh, empty directory.
fs::path Fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct Row {
  std::string name;
  double value;
  std::string target;  // "<= 1.0", or "-" for none
  bool ok;             // every sample of it succeeded
};

std::string Met(const Row& row) {
  if (row.target.rfind("<= ", 0) != 0) return "-";
  if (!row.ok) return "NO";
  return row.value <= std::strtod(row.target.c_str() + 3, nullptr) ? "yes"
                                                                   : "NO";
}

}  // namespace

// `--client <port> <sha256> <file>`: the plain client. It reads the stream
// over a channel set up as kelto sets up its own (fixed receive window, no
// bandwidth probing) with kelto's heap settings, and writes each chunk to
// the file in pieces of kelto's copy buffer (a piece that has just been
// read is still in the processor's cache; whole 1 MiB chunks are not, and
// writing them is measurably slower).
int Client(const std::string& port, const std::string& sha256,
           const std::string& out_path) {
  kelto::memory::KeepFreedHeapForReuse();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 << 20);
  auto channel = grpc::CreateCustomChannel(
      "127.0.0.1:" + port, grpc::InsecureChannelCredentials(), args);
  auto stub = fe::Objects::NewStub(channel);
  grpc::ClientContext context;
  fe::EnvironmentObjectId request;
  request.set_sha256(sha256);
  auto reader = stub->GetObject(&context, request);
  int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 1;
  fe::ObjectChunk chunk;
  while (reader->Read(&chunk)) {
    const std::string& data = chunk.data();
    for (size_t off = 0; off < data.size();) {
      ssize_t w = write(fd, data.data() + off,
                        std::min(kWritePiece, data.size() - off));
      if (w < 0) return 1;
      off += static_cast<size_t>(w);
    }
  }
  close(fd);
  return reader->Finish().ok() ? 0 : 1;
}

// `--digest <bytes> <sha256>`: the digest alone. It hashes the big object
// of that size from memory, as the server makes it, in one stream, and
// exits 1 unless the digest is `sha256`, so that a sample that hashed
// anything else cannot pass.
int DigestAlone(const char* size, const std::string& sha256) {
  const size_t bytes = static_cast<size_t>(std::strtoull(size, nullptr, 10));
  if (bytes == 0) return 2;
  return Sha256Of(BigObject(bytes)) == sha256 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--client") {
    return Client(argv[2], argv[3], argv[4]);
  }
  if (argc == 4 && std::string(argv[1]) == "--digest") {
    return DigestAlone(argv[2], argv[3]);
  }
  size_t size_mib = 1024;
  int runs = 5;
  int small = 1000;
  int small_runs = 3;
  int parallel = 8;
  std::vector<std::string> extra_env;
  ::kelto::bench::Flags flags;
  flags.Size("--size_mib", &size_mib);
  flags.Count("--runs", &runs);
  flags.Count("--small", &small);
  flags.Count("--small_runs", &small_runs);
  flags.Count("--parallel", &parallel);
  flags.Add("--env", [&](const char* value) { extra_env.emplace_back(value); });
  std::vector<std::string> free;
  const std::string kelto =
      flags.Parse(argc, argv, &free) ? ::kelto::bench::KeltoBinary(free) : "";
  if (kelto.empty() || size_mib == 0) {
    std::fprintf(stderr,
                 "usage: download_bench [--size_mib N] [--runs N] [--small N] "
                 "[--small_runs N] [--parallel N] "
                 "[--env NAME=VALUE]... <kelto binary> (or set "
                 "KELTO_BINARY)\n");
    return 2;
  }

  std::fprintf(stderr, "download_bench: making a %zu MiB object...\n",
               size_mib);
  BigObject big(size_mib * kChunk);
  const std::string big_sha256 = Sha256Of(big);
  Objects service(big, big_sha256, small);
  int port = 0;
  std::unique_ptr<grpc::Server> server =
      ::kelto::bench::StartLoopbackGrpcServer(&service, &port);
  HttpServer http(big);

  fs::path work = fs::temp_directory_path() /
                  ("kelto-download-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "home");
  std::vector<std::string> kelto_env = {
      "HOME=" + (work / "home").string(),
      "KELTO_PLAINTEXT=true",
      "KELTO_AUTH_TOKEN=bench",
      "KELTO_PLINTHWORK_FRONTEND_ADDRESS=127.0.0.1:" + std::to_string(port),
      "KELTO_PARALLEL=" + std::to_string(parallel),
  };
  kelto_env.insert(kelto_env.end(), extra_env.begin(), extra_env.end());
  kelto_env = ::kelto::bench::BenchEnv(kelto_env);
  const std::vector<std::string> plain_env =
      ::kelto::bench::BenchEnv(extra_env);
  const std::vector<std::string> curl_env = ::kelto::bench::BenchEnv();
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  // One contender: how to run it and where it leaves the object.
  struct Contender {
    std::string name;
    std::vector<std::string> argv;
    const std::vector<std::string>* env;
    fs::path file;  // where it leaves the object; empty: it leaves none
    std::vector<Run> samples;
  };
  const fs::path out = work / "out";
  std::vector<Contender> contenders = {
      {"kelto",
       {kelto, "objects", "download", "-t", out.string(), big_sha256},
       &kelto_env,
       out / big_sha256},
      {"curl",
       {"curl", "-s", "-o", (out / "object").string(), http.url() + "/"},
       &curl_env,
       out / "object"},
      {"plain gRPC client",
       {self, "--client", std::to_string(port), big_sha256,
        (out / "object").string()},
       &plain_env,
       out / "object"},
      {"digest alone",
       {self, "--digest", std::to_string(big.size()), big_sha256},
       &curl_env,
       {}},
  };
  // Runs `c` once into an empty directory; a run that exits 0 but leaves
  // less than the whole object counts as failed (the digest checks its own
  // result).
  auto run_once = [&](const Contender& c) {
    Fresh(out);
    Run r = Measure(c.argv, *c.env);
    std::error_code ec;
    if (r.ok() && !c.file.empty() &&
        (fs::file_size(c.file, ec) != big.size() || ec)) {
      r.status = -1;
    }
    Fresh(out);  // drop the object before it is written back to disk
    return r;
  };

  std::printf(
      "one object of %zu MiB in 1 MiB chunks, %d rounds after a "
      "warm-up round:\n",
      size_mib, runs);
  ::kelto::bench::PrintSampleHeader();
  bool all_ok = true;
  for (int round = 0; round <= runs; ++round) {
    for (size_t k = 0; k < contenders.size(); ++k) {
      Contender& c = contenders[(k + round) % contenders.size()];
      Run r = run_once(c);
      ::kelto::bench::PrintSample(round == 0 ? "warm" : std::to_string(round),
                                  c.name, r);
      if (round > 0) {
        c.samples.push_back(r);
        all_ok = all_ok && r.ok();
      }
    }
  }

  auto median = [](const Contender& c, double Run::*field) {
    std::vector<double> v;
    for (const Run& r : c.samples) v.push_back(r.*field);
    return Median(v);
  };
  const Contender& k = contenders[0];
  const Contender& curl = contenders[1];
  const Contender& plain = contenders[2];
  const Contender& digest = contenders[3];
  const double gib = static_cast<double>(big.size()) / (1u << 30);
  for (const Contender& c : contenders) {
    std::vector<double> v;
    for (const Run& r : c.samples) v.push_back(r.wall);
    std::printf("  %-18s median %.3f s, spread %.3f .. %.3f s\n",
                c.name.c_str(), Median(v),
                *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  }

  // Many small objects at once.
  fs::path list = work / "list.txt";
  {
    std::ofstream list_file(list);
    for (const std::string& h : service.small_hashes()) list_file << h << "\n";
  }
  std::printf("\n%d objects of %zu bytes at parallel %d, %d runs:\n", small,
              kSmallSize, parallel, small_runs);
  ::kelto::bench::PrintSampleHeader();
  std::vector<double> rates;
  bool small_ok = true;
  for (int i = 1; i <= small_runs; ++i) {
    fs::path small_dir = Fresh(work / "small");
    Run r = Measure({kelto, "objects", "download", "-t", small_dir.string(),
                     "-f", list.string()},
                    kelto_env);
    size_t files = 0;
    for (auto it = fs::directory_iterator(small_dir);
         it != fs::directory_iterator(); ++it)
      ++files;
    if (r.ok() && files != service.small_hashes().size()) r.status = -1;
    const double rate = r.wall > 0 ? small / r.wall : 0;
    ::kelto::bench::PrintSample(
        std::to_string(i), "kelto", r,
        "  " + std::to_string(static_cast<int>(rate)) + " objects/s");
    small_ok = small_ok && r.ok();
    rates.push_back(rate);
  }

  const std::string of_runs = " (median of " + std::to_string(runs) + ")";
  const std::string object = std::to_string(size_mib) + " MiB object";
  std::vector<Row> rows = {
      {"download: " + object + ", kelto / curl" + of_runs,
       median(k, &Run::wall) / median(curl, &Run::wall), "<= 1.0", all_ok},
      {"download: " + object +
           ", kelto / the larger of the plain client and the digest alone" +
           of_runs,
       median(k, &Run::wall) /
           std::max(median(plain, &Run::wall), median(digest, &Run::wall)),
       "<= 1.1", all_ok},
      {"download: " + object + ", kelto / plain gRPC client" + of_runs,
       median(k, &Run::wall) / median(plain, &Run::wall), "-", all_ok},
      {"download: " + object + ", kelto CPU s per GiB" + of_runs,
       median(k, &Run::cpu) / gib, "<= 1.5", all_ok},
      {"download: " + object + ", kelto peak RSS MiB" + of_runs,
       median(k, &Run::rss_mib), "<= 64", all_ok},
      {"download: 4 KiB objects/s at parallel " + std::to_string(parallel) +
           " (median of " + std::to_string(small_runs) + ")",
       Median(rates), "-", small_ok},
  };
  std::printf(
      "\nmedians of %d rounds: kelto %.3f s, curl %.3f s, plain "
      "client %.3f s, digest alone %.3f s%s\n",
      runs, median(k, &Run::wall), median(curl, &Run::wall),
      median(plain, &Run::wall), median(digest, &Run::wall),
      all_ok && small_ok ? "" : " (some runs FAILED: see above)");
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.name.size());
  std::printf("%-*s  %10s  %8s  %s\n", static_cast<int>(width), "MEASUREMENT",
              "VALUE", "TARGET", "MET");
  for (const Row& r : rows) {
    char value[32] = "failed";
    if (r.ok) std::snprintf(value, sizeof value, "%.3f", r.value);
    std::printf("%-*s  %10s  %8s  %s\n", static_cast<int>(width),
                r.name.c_str(), value, r.target.c_str(), Met(r).c_str());
  }
  std::printf("\n");
  for (const Row& r : rows) {
    if (r.ok) {
      ::kelto::bench::PrintResult(r.name, r.value, r.target);
    } else {
      ::kelto::bench::PrintFailedResult(r.name, r.target);
    }
  }

  fs::remove_all(work);
  server->Shutdown();
  return 0;
}
