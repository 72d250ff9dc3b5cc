// Security checks of the kelto binary, end to end against loopback fakes:
// the credentials file's mode and atomic replacement, the auth token kept
// out of every output, TLS verification on by default, and upload URLs
// limited to http and https.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plinthwork/frontend/api/user.pb.h"
#include "testing/fakes/frontend_command_test.h"
#include "testing/httpfake/intake_server.h"
#include "testing/run_binary.h"

namespace kelto::security {
namespace {

namespace fs = std::filesystem;
namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;
using testutil::RunResult;

constexpr char kToken[] = "tok-5ecret-a7c3";

class SecurityTest : public fakes::FrontendCommandTest {
 protected:
  fs::path Credentials() const { return ConfigDir() / "credentials.yaml"; }

  // Whether this build of kelto has `command` (words before the flags).
  bool HasCommand(const std::string& command) {
    RunResult r = Run(command + " --help");
    return r.exit_code == 0 &&
           r.out.find("Usage:\n  kelto " + command) != std::string::npos;
  }

  // The names in `dir`.
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// `auth login` stores the credentials with mode 0600, whatever the old
// file's mode, and replaces the file whole (a new file renamed over the old
// one) rather than rewriting it in place, leaving nothing else behind.
TEST_F(SecurityTest, CredentialsFileIsOwnerOnlyAndReplacedWhole) {
  if (!HasCommand("auth login")) GTEST_SKIP() << "no `kelto auth login`";
  const std::string old_text = "auth_token: old\nuser_id: u0\n";
  Write(Credentials(), old_text);
  ASSERT_EQ(::chmod(Credentials().c_str(), 0644), 0);
  // A second name of the old file shows whether it was rewritten in place.
  fs::path old_link = Path("old-credentials");
  fs::create_hard_link(Credentials(), old_link);

  fe::UserData data;
  data.mutable_user()->mutable_id()->set_id("u1");
  data.mutable_user()->mutable_organization_id()->set_id("o1");
  fake_.Script(FakeFrontend::Path("User/GetUserData"), Reply::Ok(data));
  RunResult r = Run("auth login", {.unset = {"KELTO_AUTH_TOKEN"},
                                   .stdin_text = std::string(kToken) + "\n"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Mode(Credentials()), 0600);
  EXPECT_EQ(Read(Credentials()), std::string("auth_token: ") + kToken +
                                     "\nuser_id: u1\norganization_id: o1\n");
  EXPECT_EQ(Read(old_link), old_text);
  EXPECT_EQ(Names(ConfigDir()), std::vector<std::string>{"credentials.yaml"});
  EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
}

// The token never shows in `kelto config`, whichever source gives it and in
// whichever type the configuration is printed.
TEST_F(SecurityTest, ConfigNeverPrintsTheToken) {
  struct Case {
    std::string name;
    std::string file;  // below the configuration directory
    std::string text;
    std::map<std::string, std::string> env;
  };
  const std::string t = kToken;
  const Case cases[] = {
      {"environment", "", "", {{"KELTO_AUTH_TOKEN", t}}},
      {"configuration file", "kelto.yaml", "auth_token: " + t + "\n", {}},
      {"credentials file", "credentials.yaml", "auth_token: " + t + "\n", {}},
      {"json configuration file",
       "kelto.json",
       "{\"auth_token\": \"" + t + "\"}",
       {}},
  };
  for (const Case& c : cases) {
    for (const std::string type : {"yaml", "json", "toml", "dotenv"}) {
      SCOPED_TRACE(c.name + ", printed as " + type);
      fs::remove_all(ConfigDir());
      if (!c.file.empty()) Write(ConfigDir() / c.file, c.text);
      Options options{.env = c.env, .unset = {"KELTO_AUTH_TOKEN"}};
      RunResult r = Run("config --type " + type, options);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_FALSE(r.out.empty());
      EXPECT_EQ(r.out.find(t), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(t), std::string::npos) << r.err;
    }
  }
}

// Failing commands name neither the token in their error texts nor in any
// log line: a server that is not there, a server that refuses the call
// naming what it got, and a token of the wrong type in the credentials.
TEST_F(SecurityTest, ErrorsAndLogLinesNeverNameTheToken) {
  const std::string t = kToken;
  fake_.Script(FakeFrontend::Path("Tags/CreateTag"),
               Reply::Error(grpc::StatusCode::UNAUTHENTICATED, "bad token"));
  struct Case {
    std::string name;
    std::string command;
    Options options;
    int want_exit;
  };
  const Case cases[] = {
      {"server refuses",
       "tags create --key k --value v --asset.id a1",
       {.env = {{"KELTO_AUTH_TOKEN", t}}},
       1},
      {"no server",
       "tags create --key k --value v --asset.id a1",
       {.env = {{"KELTO_AUTH_TOKEN", t},
                {"KELTO_PLINTHWORK_FRONTEND_ADDRESS", "127.0.0.1:1"}}},
       1},
      {"token on the command line, no server",
       "tags create --key k --value v --asset.id a1 --auth_token " + t,
       {.env = {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", "127.0.0.1:1"}},
        .unset = {"KELTO_AUTH_TOKEN"}},
       1},
      {"no intake",
       "objects upload --asset a missing-file",
       {.env = {{"KELTO_AUTH_TOKEN", t},
                {"KELTO_INTAKE_SERVER_ADDRESS", "http://127.0.0.1:1"}}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.command, c.options);
    EXPECT_EQ(r.exit_code, c.want_exit) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.out.find(t), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(t), std::string::npos) << r.err;
  }
}

// A self-signed TLS server on 127.0.0.1 with no services: a call that gets
// through the handshake ends UNIMPLEMENTED.
class SelfSignedServer {
 public:
  explicit SelfSignedServer(const fs::path& dir) {
    std::string cmd = "cd '" + dir.string() +
                      "' && openssl req -x509 -newkey rsa:2048 -nodes "
                      "-keyout self.key -out self.crt -days 2 "
                      "-subj '/CN=localhost' "
                      "-addext 'subjectAltName=IP:127.0.0.1,DNS:localhost' "
                      ">/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    cert_ = (dir / "self.crt").string();
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back(
        {ReadAll(dir / "self.key"), ReadAll(dir / "self.crt")});
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&unimplemented_);
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options),
                             &port_);
    server_ = builder.BuildAndStart();
  }
  ~SelfSignedServer() {
    if (server_) server_->Shutdown();
  }
  bool ok() const { return server_ != nullptr && port_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& cert() const { return cert_; }

 private:
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string cert_;
  int port_ = 0;
  // Answers every call UNIMPLEMENTED.
  grpc::CallbackGenericService unimplemented_;
  std::unique_ptr<grpc::Server> server_;
};

// TLS is verified unless --insecure (or its setting) says otherwise: the
// self-signed server is refused by default and reached with --insecure, or
// when its certificate is trusted.
TEST_F(SecurityTest, TlsIsVerifiedByDefault) {
  SelfSignedServer server(Path("tmp"));
  ASSERT_TRUE(server.ok());
  struct Case {
    std::string name;
    std::string flags;
    std::map<std::string, std::string> env;
    bool reaches_server;
  };
  const Case cases[] = {
      {"default", "", {}, false},
      {"insecure flag", " --insecure", {}, true},
      {"insecure setting", "", {{"KELTO_INSECURE", "true"}}, true},
      {"insecure flag false", " --insecure=false", {}, false},
      {"certificate trusted", "", {{"SSL_CERT_FILE", server.cert()}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options{.env = c.env, .unset = {"KELTO_PLAINTEXT"}};
    options.env["KELTO_PLINTHWORK_FRONTEND_ADDRESS"] = server.address();
    if (!options.env.contains("SSL_CERT_FILE")) {
      // Only the system's trusted certificates.
      options.env["SSL_CERT_FILE"] = "/etc/ssl/certs/ca-certificates.crt";
    }
    RunResult r =
        Run("tags create --key k --value v --asset.id a1" + c.flags, options);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Through the handshake, the server answers UNIMPLEMENTED; a refused
    // handshake leaves the call UNAVAILABLE.
    EXPECT_NE(r.err.find(c.reaches_server ? "code = Unimplemented"
                                          : "code = Unavailable"),
              std::string::npos)
        << r.err;
  }
}

// The intake's instructions may only send files to http and https URLs;
// any other scheme fails the file before anything is sent.
TEST(UploadUrlTest, OnlyHttpAndHttps) {
  ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  testutil::TempDir dir;
  std::ofstream(dir.Join("secret.txt")) << "do not read";
  std::ofstream(dir.Join("f")) << "hello";
  struct Case {
    std::string url;
    std::string want_scheme;
  };
  const Case cases[] = {
      {"file://" + dir.Join("secret.txt"), "file"},
      {"FILE://" + dir.Join("secret.txt"), "file"},
      {"ftp://127.0.0.1:1/x", "ftp"},
      {"gopher://127.0.0.1:1/x", "gopher"},
      {"dict://127.0.0.1:1/x", "dict"},
      {"scp://127.0.0.1:1/x", "scp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    testutil::FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    for (int i = 0; i < 3; ++i) {
      server.ScriptInstruction(
          {200, testutil::FakeIntakeServer::UploadInstructionBody(c.url)});
    }
    testutil::RunOptions options;
    options.args = {"objects", "upload", "--asset", "tok", "f"};
    options.work_dir = dir.path();
    options.env = {{"KELTO_INTAKE_SERVER_ADDRESS", server.BaseURL()},
                   {"KELTO_PARALLEL", "1"}};
    RunResult r = testutil::RunBinary(testutil::KeltoBinary(), options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(
        r.err.find("unsupported protocol scheme \"" + c.want_scheme + "\""),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "Error running kelto: failed to upload paths: \"f\"\n");
    EXPECT_TRUE(server.Uploads().empty());
    EXPECT_EQ(r.err.find("do not read"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelto::security
