// Connections and call metadata against a loopback gRPC server that answers
// every method and records the metadata of each call.
#include <dirent.h>
#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "base/concurrency/room.h"
#include "cli/internal/framework/flag.h"
#include "cli/internal/library_start.h"
#include "cli/internal/settings.h"
#include "testing/no_threads.h"
#include "testing/open_descriptors.h"

namespace kelto::cli {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Answers every call with `reply_size` bytes and records its metadata.
class RecordingService : public grpc::CallbackGenericService {
 public:
  explicit RecordingService(size_t reply_size) : reply_size_(reply_size) {}

  std::multimap<std::string, std::string> last_metadata() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RecordingService* service, size_t reply_size) {
      std::string body(reply_size, 'x');
      grpc::Slice slice(body);
      reply_ = grpc::ByteBuffer(&slice, 1);
      (void)service;
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status::OK);
        return;
      }
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_.clear();
      for (const auto& [k, v] : ctx->client_metadata()) {
        std::string key(k.data(), k.size());
        if (key == "authorization" || key == "user-id" ||
            key == "organization-id") {
          last_.emplace(key, std::string(v.data(), v.size()));
        }
      }
    }
    return new Reactor(this, reply_size_);
  }

  size_t reply_size_;
  std::mutex mu_;
  std::multimap<std::string, std::string> last_;
};

// A server on 127.0.0.1 with an ephemeral port.
class LoopbackServer {
 public:
  LoopbackServer(std::shared_ptr<grpc::ServerCredentials> creds,
                 size_t reply_size = 2)
      : service_(reply_size) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", creds, &port_);
    builder.RegisterCallbackGenericService(&service_);
    builder.SetMaxSendMessageSize(-1);
    server_ = builder.BuildAndStart();
  }
  ~LoopbackServer() { server_->Shutdown(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string localhost() const { return "localhost:" + std::to_string(port_); }
  RecordingService& service() { return service_; }

 private:
  RecordingService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// One unary call of a made-up method on `channel` with the context of
// `auth` (or an empty one); the status it ends with.
grpc::Status Call(const std::shared_ptr<grpc::Channel>& channel,
                  const CallAuth* auth) {
  grpc::GenericStub stub(channel);
  std::unique_ptr<rpc::CallContext> call =
      auth != nullptr ? auth->NewContext()
                      : std::make_unique<rpc::CallContext>();
  call->set_deadline(std::chrono::system_clock::now() +
                     std::chrono::seconds(5));
  rpc::internal::Attempt attempt(*call);
  grpc::ClientContext* ctx = &attempt.context();
  grpc::Slice slice(std::string("req"));
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(ctx, "/test.Echo/Call", grpc::StubOptions(), &request,
                 &response, [&](grpc::Status s) { done.set_value(s); });
  return done.get_future().get();
}

class ConnectionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("connections_test_" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    // A certificate for 127.0.0.1 and one for another host name.
    auto make = [](const std::string& name, const std::string& subject,
                   const std::string& san) {
      std::string cmd = "cd '" + dir_->string() +
                        "' && openssl req -x509 -newkey rsa:2048 -nodes "
                        "-keyout " +
                        name + ".key -out " + name + ".crt -days 2 -subj '" +
                        subject + "' -addext 'subjectAltName=" + san +
                        "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    };
    make("good", "/CN=localhost", "IP:127.0.0.1,DNS:localhost");
    make("wrong", "/CN=wrong.example", "DNS:wrong.example");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    home_ = *dir_ / "home";
    fs::remove_all(home_);
    fs::create_directories(home_ / ".config/kelto");
    for (const char* name : {"KELTO_AUTH_TOKEN", "KELTO_ORGANIZATION_ID",
                             "KELTO_PLAINTEXT", "KELTO_INSECURE"}) {
      ::unsetenv(name);
    }
    ::setenv("SSL_CERT_FILE", (*dir_ / "good.crt").c_str(), 1);
    // Only the file above: no directory of the machine's adds roots.
    ::unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  std::shared_ptr<grpc::ServerCredentials> Tls(const std::string& name) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back(
        {ReadAll(*dir_ / (name + ".key")), ReadAll(*dir_ / (name + ".crt"))});
    return grpc::SslServerCredentials(options);
  }

  // Settings with the given flags set, as if given on the command line.
  std::unique_ptr<Settings> Make(
      const std::map<std::string, std::string>& flags) {
    auto s = Settings::NewSettingsFromPath(home_.string(), warn_);
    flags_ = std::make_unique<framework::FlagSet>();
    s->AddFlags(*flags_);
    for (const auto& [k, v] : flags) EXPECT_TRUE(flags_->Set(k, v).ok());
    s->LoadConfigFile();
    return s;
  }

  static fs::path* dir_;
  fs::path home_;
  std::ostringstream warn_;
  std::unique_ptr<framework::FlagSet> flags_;
};

fs::path* ConnectionsTest::dir_ = nullptr;

TEST_F(ConnectionsTest, TransportModes) {
  LoopbackServer plain(grpc::InsecureServerCredentials());
  LoopbackServer good(Tls("good"));
  LoopbackServer wrong(Tls("wrong"));
  struct Case {
    std::string name;
    std::map<std::string, std::string> flags;
    std::string address;
    grpc::StatusCode want;
  };
  const std::vector<Case> cases = {
      {"plaintext", {{"plaintext", "true"}}, plain.address(), grpc::OK},
      {"plaintext wins over insecure",
       {{"plaintext", "true"}, {"insecure", "true"}},
       plain.address(),
       grpc::OK},
      {"plaintext to a TLS server",
       {{"plaintext", "true"}},
       good.address(),
       grpc::UNAVAILABLE},
      {"verified TLS", {}, good.address(), grpc::OK},
      {"verified TLS by host name", {}, good.localhost(), grpc::OK},
      {"verified TLS refuses another host's certificate",
       {},
       wrong.address(),
       grpc::UNAVAILABLE},
      {"TLS to a plaintext server", {}, plain.address(), grpc::UNAVAILABLE},
      {"insecure accepts another host's certificate",
       {{"insecure", "true"}},
       wrong.address(),
       grpc::OK},
      {"insecure is still TLS",
       {{"insecure", "true"}},
       plain.address(),
       grpc::UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make(c.flags);
    errors::Result<std::shared_ptr<grpc::Channel>> channel = s->Conn(c.address);
    ASSERT_TRUE(channel.ok()) << channel.error().Message();
    grpc::Status status = Call(*channel, nullptr);
    EXPECT_EQ(status.error_code(), c.want) << status.error_message();
  }
}

TEST_F(ConnectionsTest, UnreadableTrustStore) {
  ::setenv("SSL_CERT_FILE", (*dir_ / "missing.crt").c_str(), 1);
  auto s = Make({});
  errors::Result<std::shared_ptr<grpc::Channel>> channel =
      s->Conn("127.0.0.1:1");
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().Message(), "failed to read SystemCertPool: open " +
                                           (*dir_ / "missing.crt").string() +
                                           ": no such file or directory");
  // Without verification the store is not needed.
  EXPECT_TRUE(Make({{"insecure", "true"}})->Conn("127.0.0.1:1").ok());
}

TEST_F(ConnectionsTest, UnreachableServerFailsOnTheFirstCall) {
  int port;
  {
    LoopbackServer gone(grpc::InsecureServerCredentials());
    port = std::stoi(gone.address().substr(10));
  }
  auto s = Make({{"plaintext", "true"}});
  errors::Result<std::shared_ptr<grpc::Channel>> channel =
      s->Conn("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(channel.ok());
  EXPECT_EQ(Call(*channel, nullptr).error_code(), grpc::UNAVAILABLE);
}

TEST_F(ConnectionsTest, Metadata) {
  LoopbackServer server(grpc::InsecureServerCredentials());
  struct Case {
    std::string name;
    std::string credentials;  // the credentials file, or empty for none
    std::map<std::string, std::string> flags;
    std::string env_token;
    std::multimap<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"credentials file",
       "auth_token: t1\nuser_id: u1\norganization_id: o1\n",
       {},
       "",
       {{"authorization", "t1"}, {"organization-id", "o1"}, {"user-id", "u1"}}},
      {"token from the environment only",
       "",
       {},
       "t2",
       {{"authorization", "t2"}}},
      {"token from the environment and an organization flag",
       "",
       {{"organization_id", "o3"}},
       "t3",
       {{"authorization", "t3"}, {"organization-id", "o3"}}},
      {"flag wins over the credentials file",
       "auth_token: t1\nuser_id: u1\n",
       {{"auth_token", "t4"}},
       "",
       {{"authorization", "t4"}, {"user-id", "u1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home_ / ".config/kelto/credentials.yaml");
    if (!c.credentials.empty()) {
      std::ofstream(home_ / ".config/kelto/credentials.yaml") << c.credentials;
    }
    if (c.env_token.empty()) {
      ::unsetenv("KELTO_AUTH_TOKEN");
    } else {
      ::setenv("KELTO_AUTH_TOKEN", c.env_token.c_str(), 1);
    }
    std::map<std::string, std::string> flags = c.flags;
    flags["plaintext"] = "true";
    auto s = Make(flags);
    errors::Result<CallAuth> auth = s->AuthContext();
    ASSERT_TRUE(auth.ok()) << auth.error().Message();
    errors::Result<std::shared_ptr<grpc::Channel>> channel =
        s->Conn(server.address());
    ASSERT_TRUE(channel.ok());
    // Every call gets its own context with the same entries.
    for (int i = 0; i < 2; ++i) {
      grpc::Status status = Call(*channel, &*auth);
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(server.service().last_metadata(), c.want);
    }
  }
  ::unsetenv("KELTO_AUTH_TOKEN");
}

TEST_F(ConnectionsTest, AuthContextNeedsAToken) {
  auto s = Make({});
  errors::Result<CallAuth> auth = s->AuthContext();
  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(auth.error().Message(),
            "auth_token required for command, but not set - Run \"kelto auth "
            "login\" to fix");
  EXPECT_NE(errors::As<MissingFlagError>(auth.error()), nullptr);

  // An empty token from the configuration file counts as a token.
  std::ofstream(home_ / ".config/kelto/kelto.yaml") << "auth_token: \"\"\n";
  errors::Result<CallAuth> empty = Make({})->AuthContext();
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->metadata().size(), 1u);
  EXPECT_EQ(empty->metadata()[0].first, "authorization");
  EXPECT_EQ(empty->metadata()[0].second, "");
}

TEST_F(ConnectionsTest, UnlimitedReceiveSize) {
  // Above gRPC's default limit of 4 MiB.
  LoopbackServer server(grpc::InsecureServerCredentials(), 5 << 20);
  auto s = Make({{"plaintext", "true"}});
  errors::Result<std::shared_ptr<grpc::Channel>> limited =
      s->Conn(server.address());
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(Call(*limited, nullptr).error_code(), grpc::RESOURCE_EXHAUSTED);
  errors::Result<std::shared_ptr<grpc::Channel>> unlimited =
      s->Conn(server.address(), -1);
  ASSERT_TRUE(unlimited.ok());
  EXPECT_TRUE(Call(*unlimited, nullptr).ok());
}

// The threads of this process.
int Threads() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// The threads that the library starts with a first connection are those
// that the check before it counts, whatever the number of cores as the
// library counts them: all of them, or all but the spare one of its pool,
// which starts only while the pool's first threads are still starting. A
// library that starts more, for want of which a call would wait for ever,
// fails a row here. Each row runs in a process of its own, where nothing
// of the library has started.
TEST_F(ConnectionsTest, TheCheckCountsTheThreadsTheLibraryStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pool has a thread a core, at least two and at most 32.
  for (const char* cores : {"1", "2", "3", "8", "32", "40"}) {
    SCOPED_TRACE(std::string(cores) + " cores");
    ::setenv("KELTO_TEST_CORES", cores, 1);
    ::setenv("LD_PRELOAD", KELTO_CORES_SHIM, 1);
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    EXPECT_EXIT(
        {
          auto s = Make({{"plaintext", "true"}});
          const int before = Threads();
          errors::Result<std::shared_ptr<grpc::Channel>> channel =
              s->Conn("127.0.0.1:1");
          const int started = Threads() - before;
          const int counted = internal::LibraryThreads();
          std::fprintf(stderr, "started %d threads, counted %d\n", started,
                       counted);
          _exit(channel.ok() && started <= counted && started >= counted - 1
                    ? 0
                    : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  ::unsetenv("KELTO_TEST_CORES");
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("ASAN_OPTIONS");
}

// Sets the limits that hold threads to what a test knows: of address space
// twice what is used, at least 1 TiB; of tasks none, which holds root not
// at all. The limit of address space in bytes, or 0 when it could not be
// set.
rlim_t SetKnownThreadLimits() {
  const rlim_t space_limit = std::max<rlim_t>(
      rlim_t{1} << 40, 2 * concurrency::CurrentUsage().address_space);
  const rlimit space{.rlim_cur = space_limit, .rlim_max = RLIM_INFINITY};
  const rlimit tasks{.rlim_cur = RLIM_INFINITY, .rlim_max = RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &space) != 0 ||
      (::geteuid() != 0 && ::setrlimit(RLIMIT_NPROC, &tasks) != 0)) {
    return 0;
  }
  return space_limit;
}

// Where the threads that the library starts cannot start, the connection
// fails with a named error before anything of the library started, which
// would otherwise leave every call waiting for ever on a thread that never
// ran.
TEST_F(ConnectionsTest, TooFewThreadsForTheLibraryIsANamedError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto s = Make({{"plaintext", "true"}});
        if (!testutil::StartNoMoreThreads()) _exit(2);
        const rlim_t space_limit = SetKnownThreadLimits();
        if (space_limit == 0) _exit(3);
        const int threads = Threads();
        errors::Result<std::shared_ptr<grpc::Channel>> channel =
            s->Conn("127.0.0.1:1");
        const std::string want = fmt::format(
            "grpc.Dial(127.0.0.1:1, false, true): resource temporarily "
            "unavailable (the gRPC library starts {} threads beside the "
            "program's {}: ulimit -v {})",
            internal::LibraryThreads(), threads, space_limit / 1024);
        const std::string got =
            channel.ok() ? "a channel" : channel.error().Message();
        std::fprintf(stderr, "%s\n", got.c_str());
        _exit(got == want && !grpc_is_initialized() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The checks before a connection leave nothing of theirs: no descriptor,
// no thread.
TEST_F(ConnectionsTest, ChecksLeaveNothingOpen) {
  auto s = Make({{"plaintext", "true"}});
  ASSERT_TRUE(s->Conn("127.0.0.1:1").ok());
  const std::vector<std::string> descriptors = testutil::OpenDescriptors();
  ASSERT_TRUE(s->Conn("127.0.0.1:1").ok());
  EXPECT_EQ(testutil::OpenDescriptors(), descriptors);
  const int threads = Threads();
  ASSERT_TRUE(internal::CheckThreads(internal::LibraryThreads()).ok());
  EXPECT_EQ(Threads(), threads);
}

// Under TLS the trust store is read first: its error comes before that of
// the checks, as when too few descriptors are free as well.
TEST_F(ConnectionsTest, UnreadableTrustStoreSpeaksBeforeTheChecks) {
  ::setenv("SSL_CERT_FILE", (*dir_ / "missing.crt").c_str(), 1);
  auto s = Make({});
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // A limit a little above the descriptors open now, every descriptor
  // under it taken but two, so that the check fails.
  struct rlimit tight = before;
  tight.rlim_cur = testutil::OpenDescriptors().size() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> held;
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  for (int i = 0; i < 2 && !held.empty(); ++i) {
    ::close(held.back());
    held.pop_back();
  }
  EXPECT_FALSE(internal::CheckDescriptors(internal::kChannelDescriptors).ok());
  errors::Result<std::shared_ptr<grpc::Channel>> channel =
      s->Conn("127.0.0.1:1");
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().Message(), "failed to read SystemCertPool: open " +
                                           (*dir_ / "missing.crt").string() +
                                           ": no such file or directory");
}

}  // namespace
}  // namespace kelto::cli
