// Fault injection for the commands of the frontend API: `kelto objects
// download` with streams aborted at random points or a server that never
// answers, `kelto yara upload` with random Unavailable replies, and
// downloads and detonations against a server that cycles its connections.
#include <arpa/inet.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/rule.pb.h"
#include "plinthwork/frontend/api/objects.pb.h"
#include "plinthwork/frontend/api/rules.pb.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/run_binary.h"
#include "testing/sha256_hex.h"

namespace kelto::faults {
namespace {

namespace fs = std::filesystem;
namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::RecordedCall;
using fakes::Reply;
using testutil::RunResult;
using testutil::TempDir;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Shared by the fake's handler threads.
class SeededRandom {
 public:
  explicit SeededRandom(uint32_t seed) : gen_(seed) {}
  // A uniform number in [0, n).
  size_t Below(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::uniform_int_distribution<size_t>(0, n - 1)(gen_);
  }
  bool Chance(double p) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::uniform_real_distribution<double>(0, 1)(gen_) < p;
  }

 private:
  std::mutex mu_;
  std::mt19937 gen_;
};

RunResult RunKelto(const std::string& address, const std::string& home,
                   const std::string& command_line, int parallel) {
  testutil::RunOptions options;
  options.args = testutil::SplitArgs(command_line);
  options.home = home;
  options.env = {
      {"KELTO_PLINTHWORK_FRONTEND_ADDRESS", address},
      {"KELTO_PLAINTEXT", "true"},
      {"KELTO_AUTH_TOKEN", "token-1"},
      {"KELTO_ENVIRONMENT_ID", "env1"},
      {"KELTO_PARALLEL", std::to_string(parallel)},
  };
  options.timeout = std::chrono::seconds(60);
  RunResult r = testutil::RunBinary(testutil::KeltoBinary(), options);
  EXPECT_TRUE(r.error.ok()) << r.error.Message();
  EXPECT_FALSE(r.timed_out) << command_line;
  return r;
}

RunResult RunKelto(const FakeFrontend& fake, const std::string& home,
                   const std::string& command_line, int parallel) {
  return RunKelto(fake.address(), home, command_line, parallel);
}

// Streams that break at random points leave no partial file under a final
// name and no temporary file; each object is reported complete or failed,
// and a second run over the failed ones completes the rest.
TEST(FrontendFaultsTest, DownloadWithAbortedStreams) {
  ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  FakeFrontend fake;
  TempDir home;
  const fs::path target = fs::path(home.path()) / "target";
  fs::create_directories(target);

  // 80 objects of 0 to 2 MiB in chunks of up to 256 KiB, each named by the
  // digest of its content.
  SeededRandom random(21);
  struct Object {
    std::vector<std::string> chunks;
    std::string data;
  };
  std::map<std::string, Object> objects;
  std::mt19937 gen(7);
  for (int i = 0; i < 80; ++i) {
    Object o;
    size_t size = i == 0 ? 0 : gen() % (2 << 20);
    while (o.data.size() < size) {
      size_t n =
          std::min<size_t>(size - o.data.size(), gen() % (256 << 10) + 1);
      std::string chunk(n, '\0');
      for (size_t k = 0; k < n; k += 97) chunk[k] = static_cast<char>(gen());
      o.data += chunk;
      o.chunks.push_back(std::move(chunk));
    }
    objects[testutil::Sha256Hex(o.data)] = std::move(o);
  }

  std::mutex mu;
  double abort_rate = 0.4;
  std::set<std::string> aborted;
  fake.Handle(
      FakeFrontend::Path("Objects/GetObject"), [&](const RecordedCall& call) {
        const std::string hash =
            call.RequestAs<fe::EnvironmentObjectId>().sha256();
        const Object& o = objects.at(hash);
        std::vector<fe::ObjectChunk> sent;
        for (const std::string& c : o.chunks) {
          sent.emplace_back().set_data(c);
        }
        double rate;
        {
          std::lock_guard<std::mutex> lock(mu);
          rate = abort_rate;
        }
        if (!random.Chance(rate)) return Reply::Stream(sent);
        // Cut after any number of chunks, the last one included.
        sent.resize(random.Below(sent.size() + 1));
        static const grpc::StatusCode kCodes[] = {grpc::StatusCode::UNAVAILABLE,
                                                  grpc::StatusCode::INTERNAL,
                                                  grpc::StatusCode::DATA_LOSS};
        {
          std::lock_guard<std::mutex> lock(mu);
          aborted.insert(hash);
        }
        return Reply::Stream(
            sent, grpc::Status(kCodes[random.Below(3)], "stream cut"));
      });

  auto write_list = [&](const std::vector<std::string>& hashes) {
    std::ofstream out(fs::path(home.path()) / "list.txt");
    for (const std::string& h : hashes) out << h << "\n";
  };
  // Checks the target directory and the lines of a run over `listed`;
  // returns the listed hashes that are not there.
  auto check =
      [&](const RunResult& r,
          const std::vector<std::string>& listed) -> std::vector<std::string> {
    std::vector<std::string> missing;
    for (const auto& entry : fs::directory_iterator(target)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find("_inprogress"), std::string::npos) << name;
      if (objects.count(name) == 0) {
        ADD_FAILURE() << "unexpected file " << name;
        continue;
      }
      EXPECT_EQ(ReadFile(entry.path()), objects.at(name).data) << name;
    }
    for (const std::string& hash : listed) {
      SCOPED_TRACE(hash);
      const bool present = fs::exists(target / hash);
      EXPECT_EQ(r.out.find(hash + " download complete\n") != std::string::npos,
                present);
      if (!present) {
        missing.push_back(hash);
        EXPECT_NE(r.err.find(hash + " download failed: "), std::string::npos);
      }
    }
    return missing;
  };

  std::vector<std::string> all;
  for (const auto& [hash, o] : objects) all.push_back(hash);
  write_list(all);
  RunResult first = RunKelto(fake, home.path(),
                             "objects download -t " + target.string() + " -f " +
                                 (fs::path(home.path()) / "list.txt").string(),
                             8);
  std::vector<std::string> missing = check(first, all);
  ASSERT_FALSE(aborted.empty());
  EXPECT_EQ(std::set<std::string>(missing.begin(), missing.end()), aborted);
  EXPECT_EQ(first.exit_code, 1);

  {
    std::lock_guard<std::mutex> lock(mu);
    abort_rate = 0;
  }
  write_list(missing);
  RunResult second =
      RunKelto(fake, home.path(),
               "objects download -t " + target.string() + " -f " +
                   (fs::path(home.path()) / "list.txt").string(),
               8);
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(check(second, missing).empty());
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(target))
    files += entry.is_regular_file();
  EXPECT_EQ(files, objects.size());
}

// The items of `lines` ("<item><sep><text>"), with their texts.
std::map<std::string, std::string> ItemsOf(const std::string& lines,
                                           const std::string& sep) {
  std::map<std::string, std::string> items;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (size_t at = line.find(sep); at != std::string::npos) {
      items[line.substr(0, at)] = line.substr(at + sep.size());
    }
  }
  return items;
}

// A server that cycles its connections, as load balancers and servers with
// a maximum connection age do, goes away from each while calls are on
// their way. The calls it had not taken yet are sent again on a new
// connection, downloads and unary writes alike, so none fails for want of
// being taken; and none that it took is sent again, so it answers each
// item once at most.
//
// The connections live 50 ms, or as long as kelto takes here and now to
// start and download a few objects, if longer: a client starved of CPU
// would otherwise get no call onto a connection before it goes, however
// often it sent them. Rounds go on until some forty connections have come
// and gone, which makes it near certain that some calls meet one going
// away.
//
// The one failure left is a lost connection: the server closes each one as
// soon as its last call is done, and a client that is slow to read the
// final GOAWAY (starved of CPU) may write into the closed connection and
// be reset. That loses the GOAWAY with it, so the client cannot tell its
// calls from ones the server took: they fail, Unavailable, and are not
// sent again. On an idle machine none is seen.
TEST(FrontendFaultsTest, ServerThatCyclesItsConnectionsLosesNoCall) {
  ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  TempDir home;
  const fs::path target = fs::path(home.path()) / "target";
  const fs::path list = fs::path(home.path()) / "list.txt";

  // 300 objects of a few chunks each, named by the digest of their content.
  std::map<std::string, std::string> objects;
  std::map<std::string, std::vector<std::string>> chunks_of;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> chunks;
    std::string data;
    for (int k = 0; k < 1 + i % 4; ++k) {
      chunks.push_back(std::string(4096 + i, static_cast<char>('a' + k)) +
                       std::to_string(i));
      data += chunks.back();
    }
    const std::string hash = testutil::Sha256Hex(data);
    objects[hash] = std::move(data);
    chunks_of[hash] = std::move(chunks);
  }
  auto serve = [&](FakeFrontend& fake) {
    fake.Handle(
        FakeFrontend::Path("Objects/GetObject"), [&](const RecordedCall& call) {
          std::vector<fe::ObjectChunk> sent;
          for (const std::string& c : chunks_of.at(
                   call.RequestAs<fe::EnvironmentObjectId>().sha256())) {
            sent.emplace_back().set_data(c);
          }
          return Reply::Stream(sent);
        });
    fake.Handle(FakeFrontend::Path("Objects/CreateDetonation"),
                [](const RecordedCall&) {
                  return Reply::Ok(orrindale::api::Detonation());
                });
  };
  auto write_list = [&](size_t count) {
    std::set<std::string> hashes;
    std::ofstream out(list);
    for (const auto& [hash, data] : objects) {
      if (hashes.size() == count) break;
      out << hash << "\n";
      hashes.insert(hash);
    }
    return hashes;
  };
  const std::string download =
      "objects download -t " + target.string() + " -f " + list.string();

  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  milliseconds age(50);
  {
    FakeFrontend plain;
    serve(plain);
    fs::create_directories(target);
    write_list(8);
    const Clock::time_point start = Clock::now();
    RunResult probe = RunKelto(plain, home.path(), download, 8);
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    age = std::max(
        age, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
  }
  FakeFrontend fake(
      {{GRPC_ARG_MAX_CONNECTION_AGE_MS, static_cast<int>(age.count())},
       {GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS,
        static_cast<int>(std::max<int64_t>(1000, 20 * age.count()))}});
  serve(fake);

  // How many times the fake answered each object since `from` calls.
  auto answered = [&](const std::string& method, size_t from) {
    std::map<std::string, int> times;
    std::vector<RecordedCall> calls = fake.Calls(FakeFrontend::Path(method));
    for (size_t i = from; i < calls.size(); ++i) {
      const RecordedCall& call = calls[i];
      ++times[call.request->GetDescriptor() ==
                      fe::EnvironmentObjectId::descriptor()
                  ? call.RequestAs<fe::EnvironmentObjectId>().sha256()
                  : call.RequestAs<fe::CreateDetonationRequest>()
                        .detonation()
                        .object_id()
                        .sha256()];
    }
    return times;
  };
  // The items of a run: each done, or failed by a lost connection, never
  // for want of being taken; those done answered once, the others once at
  // most.
  auto check = [](const std::set<std::string>& items,
                  const std::map<std::string, std::string>& done,
                  const std::map<std::string, std::string>& failed,
                  const std::map<std::string, int>& times_answered) {
    const std::string lost = "rpc error: code = Unavailable desc = ";
    for (const std::string& item : items) {
      SCOPED_TRACE(item);
      const bool ok = done.count(item) == 1;
      EXPECT_NE(ok, failed.count(item) == 1);
      const int times =
          times_answered.count(item) ? times_answered.at(item) : 0;
      if (ok) {
        EXPECT_EQ(times, 1);
        continue;
      }
      EXPECT_LE(times, 1);
      const std::string why = failed.count(item) ? failed.at(item) : "";
      const size_t at = why.find(lost);
      ASSERT_NE(at, std::string::npos) << why;
      const std::string desc = why.substr(at + lost.size());
      EXPECT_NE(desc, "GOAWAY received");
      EXPECT_NE(desc, "Received RST_STREAM with error code 7");
    }
    EXPECT_EQ(done.size() + failed.size(), items.size());
  };

  const Clock::time_point start = Clock::now();
  int rounds = 0;
  while (rounds < 20 && Clock::now() - start < 40 * age) {
    SCOPED_TRACE("round " + std::to_string(++rounds));
    fs::remove_all(target);
    fs::create_directories(target);
    std::set<std::string> hashes = write_list(300);
    const size_t downloads_before =
        fake.Calls(FakeFrontend::Path("Objects/GetObject")).size();
    // Every other round writes the address with its scheme, as users may:
    // whether a call goes out again must not depend on how it is written.
    const std::string address =
        (rounds % 2 == 0 ? "ipv4:" : "") + fake.address();
    SCOPED_TRACE(address);
    RunResult downloads = RunKelto(address, home.path(), download, 32);
    const auto done = ItemsOf(downloads.out, " download complete");
    const auto failed = ItemsOf(downloads.err, " download failed: ");
    EXPECT_EQ(downloads.exit_code, failed.empty() ? 0 : 1) << downloads.err;
    check(hashes, done, failed,
          answered("Objects/GetObject", downloads_before));
    // What completed is there, whole; nothing else is.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(target)) {
      const std::string name = entry.path().filename().string();
      ASSERT_EQ(done.count(name), 1u) << name;
      EXPECT_EQ(ReadFile(entry.path()), objects.at(name)) << name;
      ++files;
    }
    EXPECT_EQ(files, done.size());

    // 200 unary writes, each a detonation of another object:
    // "SUCCESS: Report at .../object/<hash>?..." or
    // "FAILURE: client.CreateDetonation(<hash>): <error>".
    hashes = write_list(200);
    const size_t detonations_before =
        fake.Calls(FakeFrontend::Path("Objects/CreateDetonation")).size();
    RunResult detonations = RunKelto(address, home.path(),
                                     "objects detonate -f " + list.string(), 8);
    std::map<std::string, std::string> succeeded, refused;
    std::istringstream lines(detonations.out);
    for (std::string line; std::getline(lines, line);) {
      const std::string failure = "FAILURE: client.CreateDetonation(";
      if (line.starts_with("SUCCESS: ")) {
        const size_t at = line.find("/object/") + 8;
        succeeded[line.substr(at, line.find('?', at) - at)] = line;
      } else if (line.starts_with(failure)) {
        const size_t end = line.find("): ");
        refused[line.substr(failure.size(), end - failure.size())] = line;
      }
    }
    EXPECT_EQ(detonations.exit_code, refused.empty() ? 0 : 1)
        << detonations.out;
    check(hashes, succeeded, refused,
          answered("Objects/CreateDetonation", detonations_before));
    if (HasFailure()) break;
  }
  std::cout << "connections lived " << age.count() << " ms, over " << rounds
            << " rounds\n";
}

// A listener on 127.0.0.1 that accepts connections and never sends a byte.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : conns_) close(c);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
};

// A frontend that accepts the connection and never answers: the download
// ends once the connection's handshake times out (some 20 s), with the
// error and nothing left in the target directory.
TEST(FrontendFaultsTest, DownloadFromSilentServerEnds) {
  ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  SilentServer silent;
  TempDir home;
  const fs::path target = fs::path(home.path()) / "target";
  fs::create_directories(target);
  const std::string hash(64, 'a');
  testutil::RunOptions options;
  options.args = {"objects", "download", "-t", target.string(), hash};
  options.home = home.path();
  options.env = {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", silent.address()},
                 {"KELTO_PLAINTEXT", "true"},
                 {"KELTO_AUTH_TOKEN", "token-1"}};
  options.timeout = std::chrono::seconds(50);
  const auto start = std::chrono::steady_clock::now();
  RunResult r = testutil::RunBinary(testutil::KeltoBinary(), options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.timed_out);
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(hash + " download failed: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("rpc error: code = Unavailable desc = "),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::is_empty(target));
}

// The rule name of a canonical definition "rule NAME ...".
std::string RuleName(const std::string& definition) {
  static const std::regex kName("^rule ([A-Za-z0-9_]+)");
  std::smatch m;
  return std::regex_search(definition, m, kName) ? m[1].str() : "";
}

// With random Unavailable replies, every rule ends created once (and said
// so) or reported with its error, and the summary counts the failures.
TEST(FrontendFaultsTest, YaraUploadWithUnavailableReplies) {
  ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  struct Case {
    std::string name;
    std::string flags;
    double rate;
    uint32_t seed;
  };
  const std::vector<Case> cases = {
      // Six tries: some 12 % of the rules fail for good, so that a run
      // without failures (odds below 1e-10) cannot hide the failure path.
      {"70% unavailable, default attempts", "", 0.7, 31},
      {"a third unavailable, no retries", "--attempts 0", 0.3, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFrontend fake;
    TempDir home;
    SeededRandom random(c.seed);
    std::mutex mu;
    std::map<std::string, int> created;  // rule name -> successful calls
    fake.Handle(
        FakeFrontend::Path("Rules/CreateRule"), [&](const RecordedCall& call) {
          if (random.Chance(c.rate)) {
            return Reply::Error(grpc::StatusCode::UNAVAILABLE,
                                "try again later");
          }
          const std::string name = RuleName(
              call.RequestAs<fe::CreateRuleRequest>().rule_definition());
          std::lock_guard<std::mutex> lock(mu);
          ++created[name];
          return Reply::Ok(::orrindale::api::Rule());
        });
    // 4 files of 50 rules.
    std::vector<std::pair<std::string, std::string>> rules;  // file, name
    fs::create_directories(fs::path(home.path()) / "rules");
    for (int f = 0; f < 4; ++f) {
      const std::string file = "rules/set" + std::to_string(f) + ".yar";
      std::ofstream out(fs::path(home.path()) / file);
      for (int i = 0; i < 50; ++i) {
        const std::string name =
            "r" + std::to_string(f) + "_" + std::to_string(i);
        out << "rule " << name << " { strings: $a = \"" << name
            << "\" condition: $a }\n";
        rules.emplace_back(file, name);
      }
    }
    RunResult r =
        RunKelto(fake, home.path(), "yara upload " + c.flags + " rules", 8);
    int failed = 0;
    for (const auto& [file, name] : rules) {
      SCOPED_TRACE(name);
      const std::string head = "[" + file + " - Rule: \"" + name + "\"]";
      const bool said_created =
          r.out.find(head + " - Successfully created\n") != std::string::npos;
      const bool reported =
          r.err.find(head + ": c.CreateRule error: ") != std::string::npos;
      EXPECT_NE(said_created, reported);
      EXPECT_EQ(created[name], said_created ? 1 : 0);
      if (reported) ++failed;
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("upload incomplete: " + std::to_string(failed) +
                         " rule" + (failed == 1 ? "" : "s") +
                         " failed, 0 files could not be read or parsed"),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace kelto::faults
