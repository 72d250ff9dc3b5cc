// Download benchmark: `kelto objects download` of one big object from a
// loopback server that streams it in 1 MiB chunks, against curl fetching
// the same bytes over loopback HTTP and against a plain gRPC client (the
// transport's ceiling: kelto's channel settings and heap settings, no
// checks, straight to a file).
//
//   download_bench [--size_mib N] [--runs N] [--small N] [--parallel N]
//                  [--env NAME=VALUE]... [kelto binary]
//
// The kelto program is taken from KELTO_BINARY (or the free argument). The
// object is named by its SHA-256, so kelto checks the content as it would
// for any real object. After one warm-up round that is not counted, each
// of `--runs` rounds (default 5) runs the three contenders once, the order
// rotating from round to round. It prints every sample (wall time, CPU
// time, peak RSS), then one table with the medians: kelto / curl (target
// <= 1.0), kelto / plain client (target <= 1.1), kelto's CPU time per GiB
// (target <= 1.5 s) and peak RSS (target <= 64 MiB), and the rate of
// `--small` objects of 4 KiB at parallel `--parallel`. `--env` adds a
// variable to the runs of kelto and of the plain client only (to try
// another allocator through LD_PRELOAD, say). Each row is also printed as
// "result<TAB>name<TAB>value<TAB>target" for bench/run. It judges nothing
// and exits 0 once the runs have happened.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/heap.h"
#include "plinthwork/frontend/api/objects.grpc.pb.h"

extern char** environ;

namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
namespace fs = std::filesystem;

constexpr size_t kChunk = 1 << 20;
constexpr size_t kSmallSize = 4096;
constexpr size_t kWritePiece = 256 * 1024;

std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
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
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::string block;
    for (size_t i = 0; i < Blocks(); ++i) {
      Block(i, &block);
      EVP_DigestUpdate(ctx, block.data(), block.size());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    sha256_ = Hex(md, n);
  }
  size_t size() const { return size_; }
  const std::string& sha256() const { return sha256_; }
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
  std::string sha256_;
};

// Serves the big object and `small` objects of kSmallSize bytes, each
// named by its SHA-256.
class Objects final : public fe::Objects::Service {
 public:
  Objects(const BigObject& big, int small) : big_(big) {
    for (int i = 0; i < small; ++i) {
      std::string data(kSmallSize, static_cast<char>(i));
      std::memcpy(data.data(), &i, sizeof i);
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
      std::string hash = Hex(md, n);
      small_hashes_.push_back(hash);
      small_[hash] = std::move(data);
    }
  }
  const std::vector<std::string>& small_hashes() const { return small_hashes_; }

  grpc::Status GetObject(grpc::ServerContext*,
                         const fe::EnvironmentObjectId* request,
                         grpc::ServerWriter<fe::ObjectChunk>* writer) override {
    fe::ObjectChunk chunk;
    if (request->sha256() == big_.sha256()) {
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
  std::map<std::string, std::string> small_;
  std::vector<std::string> small_hashes_;
};

// Serves the big object to every HTTP request, one connection at a time.
class HttpServer {
 public:
  explicit HttpServer(const BigObject& big) : big_(big) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~HttpServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Loop() {
    std::string block;
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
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
        big_.Block(i, &block);
        for (size_t off = 0; ok && off < block.size();) {
          ssize_t w = write(c, block.data() + off, block.size() - off);
          ok = w > 0;
          if (ok) off += static_cast<size_t>(w);
        }
      }
      close(c);
    }
  }

  const BigObject& big_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Sample {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
  double rss_mib = 0;
  long faults = 0;  // minor page faults
  int status = -1;
  bool ok = false;  // exited 0 and left the whole object
};

// Runs `argv` with `extra_env` added (KELTO_ variables of the caller
// dropped), standard output to /dev/null.
Sample Spawn(const std::vector<std::string>& argv,
             const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KELTO_", 6) != 0) env_text.emplace_back(*e);
  }
  for (const std::string& e : extra_env) env_text.push_back(e);
  std::vector<char*> args, env;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env_text)
    env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Sample s;
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) !=
      0) {
    std::perror(args[0]);
    posix_spawn_file_actions_destroy(&actions);
    return s;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  s.wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  s.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  s.rss_mib = usage.ru_maxrss / 1024.0;
  s.faults = usage.ru_minflt;
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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
};

std::string Met(const Row& row) {
  if (row.target.rfind("<= ", 0) != 0) return "-";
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

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--client") {
    return Client(argv[2], argv[3], argv[4]);
  }
  size_t size_mib = 1024;
  int runs = 5;
  int small = 1000;
  int parallel = 8;
  std::vector<std::string> extra_env;
  std::string kelto =
      std::getenv("KELTO_BINARY") ? std::getenv("KELTO_BINARY") : "";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size_mib" && i + 1 < argc) {
      size_mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--small" && i + 1 < argc) {
      small = std::atoi(argv[++i]);
    } else if (a == "--parallel" && i + 1 < argc) {
      parallel = std::atoi(argv[++i]);
    } else if (a == "--env" && i + 1 < argc) {
      extra_env.emplace_back(argv[++i]);
    } else {
      kelto = a;
    }
  }
  if (kelto.empty() || size_mib == 0) {
    std::fprintf(stderr,
                 "usage: download_bench [--size_mib N] [--runs N] [--small N] "
                 "[--parallel N] [--env NAME=VALUE]... <kelto binary> (or set "
                 "KELTO_BINARY)\n");
    return 2;
  }

  std::fprintf(stderr, "download_bench: making a %zu MiB object...\n",
               size_mib);
  BigObject big(size_mib * kChunk);
  Objects service(big, small);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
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
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  // One contender: how to run it and where it leaves the object.
  struct Contender {
    std::string name;
    std::function<Sample(const fs::path& dir)> run;
    std::vector<Sample> samples;
  };
  auto whole = [&](const fs::path& file) {
    std::error_code ec;
    return fs::file_size(file, ec) == big.size() && !ec;
  };
  std::vector<Contender> contenders = {
      {"kelto",
       [&](const fs::path& dir) {
         Sample s = Spawn(
             {kelto, "objects", "download", "-t", dir.string(), big.sha256()},
             kelto_env);
         s.ok = s.status == 0 && whole(dir / big.sha256());
         return s;
       },
       {}},
      {"curl",
       [&](const fs::path& dir) {
         Sample s =
             Spawn({"curl", "-s", "-o", (dir / "object").string(),
                    "http://127.0.0.1:" + std::to_string(http.port()) + "/"},
                   {});
         s.ok = s.status == 0 && whole(dir / "object");
         return s;
       },
       {}},
      {"plain gRPC client",
       [&](const fs::path& dir) {
         Sample s = Spawn({self, "--client", std::to_string(port), big.sha256(),
                           (dir / "object").string()},
                          extra_env);
         s.ok = s.status == 0 && whole(dir / "object");
         return s;
       },
       {}},
  };

  std::printf(
      "one object of %zu MiB in 1 MiB chunks, %d rounds after a "
      "warm-up round:\n",
      size_mib, runs);
  std::printf("  %-6s %-18s %8s %8s %10s %10s  %s\n", "round", "program",
              "wall s", "cpu s", "peak MiB", "faults", "result");
  for (int round = 0; round <= runs; ++round) {
    for (size_t k = 0; k < contenders.size(); ++k) {
      Contender& c = contenders[(k + round) % contenders.size()];
      fs::path dir = Fresh(work / "out");
      Sample s = c.run(dir);
      Fresh(dir);  // drop the object before it is written back to disk
      std::printf(
          "  %-6s %-18s %8.3f %8.3f %10.1f %10ld  %s\n",
          round == 0 ? "warm" : std::to_string(round).c_str(), c.name.c_str(),
          s.wall, s.cpu, s.rss_mib, s.faults,
          s.ok ? "ok" : ("FAILED, exit " + std::to_string(s.status)).c_str());
      if (round > 0) c.samples.push_back(s);
    }
  }
  std::fflush(stdout);

  auto median = [](const Contender& c, double Sample::*field) {
    std::vector<double> v;
    for (const Sample& s : c.samples) v.push_back(s.*field);
    return Median(v);
  };
  const Contender& k = contenders[0];
  const Contender& curl = contenders[1];
  const Contender& plain = contenders[2];
  bool all_ok = true;
  for (const Contender& c : contenders) {
    for (const Sample& s : c.samples) all_ok = all_ok && s.ok;
  }
  const double gib = static_cast<double>(big.size()) / (1u << 30);

  // Many small objects at once.
  fs::path small_dir = Fresh(work / "small");
  fs::path list = work / "list.txt";
  {
    std::ofstream out(list);
    for (const std::string& h : service.small_hashes()) out << h << "\n";
  }
  Sample s = Spawn({kelto, "objects", "download", "-t", small_dir.string(),
                    "-f", list.string()},
                   kelto_env);
  size_t files = 0;
  for (auto it = fs::directory_iterator(small_dir);
       it != fs::directory_iterator(); ++it)
    ++files;
  s.ok = s.status == 0 && files == service.small_hashes().size();
  std::printf(
      "%d objects of %zu bytes at parallel %d: %.3f s, %s\n", small, kSmallSize,
      parallel, s.wall,
      s.ok ? "ok" : ("FAILED, exit " + std::to_string(s.status)).c_str());

  std::vector<Row> rows = {
      {"download: kelto / curl, median wall time",
       median(k, &Sample::wall) / median(curl, &Sample::wall), "<= 1.0"},
      {"download: kelto / plain gRPC client, median wall time",
       median(k, &Sample::wall) / median(plain, &Sample::wall), "<= 1.1"},
      {"download: kelto CPU s per GiB, median", median(k, &Sample::cpu) / gib,
       "<= 1.5"},
      {"download: kelto peak RSS MiB, median", median(k, &Sample::rss_mib),
       "<= 64"},
      {"download: small objects/s at parallel " + std::to_string(parallel),
       s.wall > 0 ? small / s.wall : 0.0, "-"},
  };
  std::printf(
      "\nmedians of %d rounds: kelto %.3f s, curl %.3f s, plain "
      "client %.3f s%s\n",
      runs, median(k, &Sample::wall), median(curl, &Sample::wall),
      median(plain, &Sample::wall),
      all_ok ? "" : " (some runs FAILED: see above)");
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.name.size());
  std::printf("%-*s  %10s  %8s  %s\n", static_cast<int>(width), "MEASUREMENT",
              "VALUE", "TARGET", "MET");
  for (const Row& r : rows) {
    std::printf("%-*s  %10.3f  %8s  %s\n", static_cast<int>(width),
                r.name.c_str(), r.value, r.target.c_str(),
                all_ok || r.target == "-" ? Met(r).c_str() : "NO");
  }
  std::printf("\n");
  for (const Row& r : rows) {
    std::printf("result\t%s\t%.3f\t%s\n", r.name.c_str(), r.value,
                r.target.c_str());
  }

  fs::remove_all(work);
  server->Shutdown();
  return 0;
}
