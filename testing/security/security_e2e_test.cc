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
    Serve(dir / "self.key", dir / "self.crt");
  }
  // The same server with a certificate made elsewhere.
  SelfSignedServer(const fs::path& key, const fs::path& cert) {
    Serve(key, cert);
  }
  ~SelfSignedServer() {
    if (server_) server_->Shutdown();
  }
  bool ok() const { return server_ != nullptr && port_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& cert() const { return cert_; }

 private:
  void Serve(const fs::path& key, const fs::path& cert) {
    cert_ = cert.string();
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({ReadAll(key), ReadAll(cert)});
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&unimplemented_);
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options),
                             &port_);
    server_ = builder.BuildAndStart();
  }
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
      {"certificate directory trusted",
       "",
       {{"SSL_CERT_DIR", fs::path(server.cert()).parent_path().string()}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options{.env = c.env, .unset = {"KELTO_PLAINTEXT"}};
    options.env["KELTO_PLINTHWORK_FRONTEND_ADDRESS"] = server.address();
    if (!options.env.contains("SSL_CERT_FILE")) {
      // Only the system's trusted certificates.
      options.env["SSL_CERT_FILE"] = "/etc/ssl/certs/ca-certificates.crt";
    }
    // An empty value names no directory.
    options.env.try_emplace("SSL_CERT_DIR", "");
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

// A certificate authority of the test's own, made with openssl, and a
// certificate it issued for 127.0.0.1. The authority's certificate sits
// alone in a directory of its own.
class PrivateAuthority {
 public:
  explicit PrivateAuthority(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir / "roots");
    std::ofstream(dir / "server.ext")
        << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const std::string ec =
        "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string cmd =
        "cd '" + dir.string() + "' && openssl req -x509 " + ec +
        "-keyout ca.key -out roots/ca.crt -days 2 -subj '/CN=kelto test CA' "
        ">/dev/null 2>&1 && openssl req " +
        ec +
        "-keyout server.key -out server.csr -subj '/CN=localhost' "
        ">/dev/null 2>&1 && openssl x509 -req -in server.csr -CA roots/ca.crt "
        "-CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile server.ext >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  fs::path roots() const { return dir_ / "roots"; }
  fs::path ca_cert() const { return dir_ / "roots/ca.crt"; }
  fs::path server_cert() const { return dir_ / "server.crt"; }
  fs::path server_key() const { return dir_ / "server.key"; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// The uploads trust exactly what the gRPC connections trust: a private
// certificate authority named by SSL_CERT_FILE, or found in a directory of
// SSL_CERT_DIR, works for both; with only the system's roots both refuse
// the servers it certified.
TEST_F(SecurityTest, PrivateAuthorityIsTrustedByGrpcAndUploadsAlike) {
  PrivateAuthority ca(Path("ca"));
  ASSERT_TRUE(ca.ok());
  SelfSignedServer frontend(ca.server_key(), ca.server_cert());
  ASSERT_TRUE(frontend.ok());
  testutil::FakeIntakeServer tls_intake;
  tls_intake.UseTls(ca.server_cert().string(), ca.server_key().string());
  ASSERT_TRUE(tls_intake.Start());
  // A refused intake would be retried with real waits for a minute; an
  // intake over plain HTTP that sends the file to the TLS server shows the
  // refusal at once, on the upload.
  testutil::FakeIntakeServer plain_intake;
  ASSERT_TRUE(plain_intake.Start());
  Write(Path("f"), "hello");
  const std::string system = "/etc/ssl/certs/ca-certificates.crt";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool trusted;
  };
  const Case cases[] = {
      {"system roots only",
       {{"SSL_CERT_FILE", system}, {"SSL_CERT_DIR", ""}},
       false},
      {"SSL_CERT_FILE names the authority",
       {{"SSL_CERT_FILE", ca.ca_cert().string()}, {"SSL_CERT_DIR", ""}},
       true},
      {"SSL_CERT_DIR holds the authority",
       {{"SSL_CERT_FILE", system}, {"SSL_CERT_DIR", ca.roots().string()}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options grpc_options{.env = c.env, .unset = {"KELTO_PLAINTEXT"}};
    grpc_options.env["KELTO_PLINTHWORK_FRONTEND_ADDRESS"] = frontend.address();
    RunResult call =
        Run("tags create --key k --value v --asset.id a1", grpc_options);
    EXPECT_NE(call.err.find(c.trusted ? "code = Unimplemented"
                                      : "code = Unavailable"),
              std::string::npos)
        << call.err;

    const size_t before = tls_intake.Uploads().size();
    if (!c.trusted) {
      plain_intake.ScriptInstruction(
          {200, testutil::FakeIntakeServer::UploadInstructionBody(
                    tls_intake.UploadURL())});
    }
    Options upload_options{.env = c.env};
    upload_options.env["KELTO_INTAKE_SERVER_ADDRESS"] =
        c.trusted ? tls_intake.BaseURL() : plain_intake.BaseURL();
    RunResult up =
        Run("objects upload --asset tok --attempts 1 f", upload_options);
    if (c.trusted) {
      EXPECT_EQ(up.exit_code, 0) << up.err;
      EXPECT_EQ(up.out.rfind("Uploaded file \"f\"", 0), 0u) << up.out;
      ASSERT_EQ(tls_intake.Uploads().size(), before + 1);
      EXPECT_TRUE(tls_intake.Uploads().back().complete);
    } else {
      EXPECT_EQ(up.exit_code, 1);
      EXPECT_NE(up.err.find("SSL certificate problem"), std::string::npos)
          << up.err;
      EXPECT_EQ(tls_intake.Uploads().size(), before);
    }
  }
}

// `kelto objects upload --asset tok f` in `dir`, one file at a time,
// against `server`.
RunResult UploadF(const testutil::FakeIntakeServer& server,
                  const std::string& dir) {
  testutil::RunOptions options;
  options.args = {"objects", "upload", "--asset", "tok", "f"};
  options.work_dir = dir;
  options.env = {{"KELTO_INTAKE_SERVER_ADDRESS", server.BaseURL()},
                 {"KELTO_PARALLEL", "1"}};
  return testutil::RunBinary(testutil::KeltoBinary(), options);
}

// Text of the intake and upload servers is shown with its control
// characters escaped, in the retry warnings and in the per-file errors
// alike: none of it reaches the terminal raw.
TEST(UploadServerTextTest, EscapesNeverReachTheTerminal) {
  ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  testutil::FakeIntakeServer server;
  ASSERT_TRUE(server.Start());
  server.ScriptInstruction({400, R"({"message":"\u001b]0;owned\u0007"})"});
  server.ScriptInstruction({200, "\x1b[2J not json"});
  server.ScriptUpload({500, "\x1b[31mred\xc2\x9b"});
  testutil::TempDir dir;
  std::ofstream(dir.Join("f")) << "hello";
  RunResult r = UploadF(server, dir.path());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const std::string shown :
       {"failed to get upload instructions, will retry in ",
        "returned no upload instructions: \\x1b]0;owned\\x07\n",
        "json.Decode(\\x1b[2J not json): ",
        "object upload had response code 500 with body: "
        "\\x1b[31mred\\u009b\n"}) {
    EXPECT_NE(r.err.find(shown), std::string::npos) << shown << "\n" << r.err;
  }
  for (const std::string raw : {"\x1b", "\x07", "\xc2\x9b"}) {
    EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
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
    RunResult r = UploadF(server, dir.path());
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
