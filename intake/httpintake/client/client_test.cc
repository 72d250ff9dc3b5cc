#include "intake/httpintake/client/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/base_error.h"
#include "base/text/strutils/fold.h"
#include "intake/httpintake/api/intake.pb.h"
#include "intake/httpintake/client/client_testing.h"
#include "testing/httpfake/intake_server.h"

namespace kelto::httpintake {
namespace {

namespace api = orrindale::plinthwork::intake::http::api;

// A socket listening on 127.0.0.1 at a port of the system's choice, which
// goes to `*port`; 0 there when it could not be made to listen.
int ListenOnLoopback(int backlog, int* port) {
  *port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::listen(fd, backlog) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    *port = ntohs(addr.sin_port);
  }
  return fd;
}
using testutil::FakeIntakeServer;
using testutil::FakeReply;

// An upload endpoint on 127.0.0.1 that answers the first request on each
// connection with 200 and keeps the connection open, then drops the
// connection, without a word, once 64 KiB of the next request have arrived:
// what a server or proxy that gives up on a kept-alive connection does.
class DroppingUploadServer {
 public:
  DroppingUploadServer() {
    listener_ = ListenOnLoopback(8, &port_);
    if (port_ == 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~DroppingUploadServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/upload/drop";
  }

 private:
  void Serve() {
    while (!stop_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // The first request: its chunked body ends with the last chunk.
      std::string seen;
      char buf[64 * 1024];
      while (seen.find("\r\n0\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, n);
      }
      const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (::write(fd, kOk, sizeof kOk - 1) < 0) {
        ::close(fd);
        continue;
      }
      // The next request: dropped part way through its body.
      size_t got = 0;
      while (got < sizeof buf) {
        ssize_t n = ::read(fd, buf, sizeof buf - got);
        if (n <= 0) break;
        got += n;
      }
      // An orderly close (FIN, no reply); what the client still sends is
      // read and thrown away so that no reset cuts the close short.
      ::shutdown(fd, SHUT_WR);
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An upload endpoint on 127.0.0.1 that takes one request and answers it
// with `reply` and then `filler` bytes of 'r': once the request's chunked
// body has arrived whole or, when `early`, as soon as its headers have,
// without reading any of its body. It then closes its side of the
// connection, and reads nothing more of it until it is destroyed.
class RawUploadServer {
 public:
  RawUploadServer(std::string reply, size_t filler, bool early)
      : reply_(std::move(reply)), filler_(filler), early_(early) {
    listener_ = ListenOnLoopback(1, &port_);
    if (port_ == 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawUploadServer() {
    ::shutdown(listener_, SHUT_RDWR);
    Finish();
    ::close(listener_);
    if (conn_ >= 0) ::close(conn_);
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/upload/raw";
  }
  // Waits until the reply has gone out or could go no further.
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }
  // Whether the client took the whole reply; call after `Finish`.
  bool ReplyTakenWhole() const { return sent_ == reply_.size() + filler_; }

 private:
  void Serve() {
    conn_ = ::accept(listener_, nullptr, nullptr);
    if (conn_ < 0) return;
    const char* end = early_ ? "\r\n\r\n" : "\r\n0\r\n\r\n";
    std::string seen;
    // Byte by byte when early, so that none of the body is read.
    char buf[64 * 1024];
    while (seen.find(end) == std::string::npos) {
      ssize_t n = ::read(conn_, buf, early_ ? 1 : sizeof buf);
      if (n <= 0) return;
      seen.append(buf, n);
    }
    const std::string all = reply_ + std::string(filler_, 'r');
    while (sent_ < all.size()) {
      ssize_t n =
          ::send(conn_, all.data() + sent_, all.size() - sent_, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent_ += n;
    }
    ::shutdown(conn_, SHUT_WR);
  }

  std::string reply_;
  size_t filler_;
  bool early_;
  int listener_ = -1;
  int port_ = 0;
  int conn_ = -1;
  size_t sent_ = 0;
  std::thread thread_;
};

api::File MetaFor(const std::string& path) {
  api::File file;
  file.mutable_expected_attributes()->add_identifiers()->set_sha256(
      std::string(64, 'a'));
  file.mutable_expected_attributes()->set_size(5);
  file.set_file_path(path);
  return file;
}

// A client for `base_url` that retries without waiting.
std::unique_ptr<Client> ClientWithoutWaits(const std::string& base_url) {
  auto client = Client::New(base_url);
  BackoffEnv env = BackoffEnv::Real();
  env.sleep = [](Duration) {};
  ClientTestPeer::SetBackoffEnv(*client, env);
  return client;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    client_ = Client::New(server_.BaseURL());
    BackoffEnv env = BackoffEnv::Real();
    env.sleep = [this](Duration d) { waits_.push_back(d); };
    env.random = [] { return 0.5; };
    ClientTestPeer::SetBackoffEnv(*client_, env);
  }

  errors::Error Add(Reader& reader, const api::File& meta) {
    return client_->AddObject(UploadCancellation{}, reader, "token-1", meta);
  }

  FakeIntakeServer server_;
  std::unique_ptr<Client> client_;
  std::vector<Duration> waits_;
};

std::string WithoutRequestId(const std::string& text) {
  // "<uuid> message" -> "message"
  if (text.size() > 39 && text[0] == '<' && text[37] == '>') {
    return text.substr(39);
  }
  return text;
}

TEST_F(ClientTest, RetriesSixTimesThenUploads) {
  for (int i = 0; i < 6; ++i) server_.ScriptInstruction({500, "oops"});
  StringReader reader("hello");
  ::testing::internal::CaptureStderr();
  errors::Error err = Add(reader, MetaFor("a.txt"));
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(server_.Instructions().size(), 7u);
  ASSERT_EQ(server_.Uploads().size(), 1u);
  EXPECT_EQ(server_.Uploads()[0].sha256,
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  ASSERT_EQ(waits_.size(), 6u);
  // With the random source at its middle, each wait is the current interval.
  EXPECT_EQ(waits_[0], std::chrono::seconds(1));
  EXPECT_EQ(waits_[1], std::chrono::milliseconds(1500));
  EXPECT_EQ(waits_[5], std::chrono::nanoseconds(7593750000));
  size_t warnings = 0;
  for (size_t pos = logged.find("will retry in"); pos != std::string::npos;
       pos = logged.find("will retry in", pos + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 6u);
  EXPECT_NE(logged.find("httpintake.Client.AddObject: failed to get upload "
                        "instructions, will retry in 1.5s: "),
            std::string::npos)
      << logged;
}

TEST_F(ClientTest, GivesUpAfterSevenAttempts) {
  for (int i = 0; i < 7; ++i) server_.ScriptInstruction({500, "oops"});
  StringReader reader("hello");
  ::testing::internal::CaptureStderr();
  errors::Error err = Add(reader, MetaFor("a.txt"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(WithoutRequestId(err.Message()),
            "POST \"/v2021.05/upload\" response has status code 500, want 200");
  EXPECT_EQ(server_.Instructions().size(), 7u);
  EXPECT_TRUE(server_.Uploads().empty());
}

TEST_F(ClientTest, InstructionReplies) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want_error;  // without the request id; empty for success
    size_t want_uploads;
  };
  std::vector<Case> cases = {
      {"400 with an instruction uploads",
       {400, FakeIntakeServer::UploadInstructionBody("{upload}")},
       "",
       1},
      {"400 with only a message",
       {400, R"({"message":"asset unknown"})"},
       "returned no upload instructions: asset unknown",
       0},
      {"two instructions",
       {200,
        R"({"fileActions":[{"action":"UPLOAD","method":"POST","fields":{"b":"2","a":"1"}},{"action":"UPLOAD"}]})"},
       "returned multiple upload instructions: [{FileField: Method:POST "
       "FilePath: UploadURL: Fields:map[a:1 b:2] Headers:map[] Action:UPLOAD} "
       "{FileField: Method: FilePath: UploadURL: Fields:map[] Headers:map[] "
       "Action:UPLOAD}]",
       0},
      {"already exists sends nothing",
       {200, R"({"fileActions":[{"action":"NO_ACTION_ALREADY_EXISTS"}]})"},
       "",
       0},
      {"excluded by filter sends nothing",
       {200, R"({"fileActions":[{"action":"NO_ACTION_EXCLUDED_BY_FILTER"}]})"},
       "",
       0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    auto client = ClientWithoutWaits(server.BaseURL());
    for (int i = 0; i < 7; ++i) server.ScriptInstruction(c.reply);
    StringReader reader("hello");
    ::testing::internal::CaptureStderr();
    errors::Error err = client->AddObject(UploadCancellation{}, reader, "token",
                                          MetaFor("a.txt"));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(WithoutRequestId(err.Message()), c.want_error);
    EXPECT_EQ(server.Uploads().size(), c.want_uploads);
    if (c.want_uploads == 0) {
      EXPECT_EQ(reader.reads(), 0);
    }
  }
}

TEST_F(ClientTest, NoInstructionsErrorWrapsSentinel) {
  for (int i = 0; i < 7; ++i)
    server_.ScriptInstruction({200, R"({"message":"m"})"});
  StringReader reader("x");
  ::testing::internal::CaptureStderr();
  errors::Error err = Add(reader, MetaFor("a"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(errors::Is(err, ErrNoFileActions()));
}

// The values of the headers of `up` named `name` in any letter case.
std::vector<std::string> HeaderValues(const testutil::UploadRecord& up,
                                      const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : up.headers) {
    if (strutils::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

TEST_F(ClientTest, UploadCarriesFieldsHeadersAndFile) {
  server_.ScriptInstruction(
      {200,
       R"({"fileActions":[{"uploadUrl":"{upload}","fileField":"blob","method":"POST","action":"UPLOAD","fields":{"key":"v1","acl":"private"},"headers":{"x-AMZ-meta":"m","content-type":"text/plain"}}]})"});
  StringReader reader("hello");
  ASSERT_EQ(Add(reader, MetaFor("dir/a.txt")).Message(), "");
  ASSERT_EQ(server_.Uploads().size(), 1u);
  const auto uploads = server_.Uploads();
  const auto& up = uploads[0];
  EXPECT_EQ(up.content_type.rfind("multipart/form-data; boundary=", 0), 0u)
      << up.content_type;
  // Header names go out in canonical case; the body's own Content-Type
  // replaces the instruction's.
  EXPECT_EQ(HeaderValues(up, "X-Amz-Meta"), std::vector<std::string>{"m"});
  EXPECT_EQ(up.headers.count("X-Amz-Meta"), 1u);
  EXPECT_EQ(HeaderValues(up, "Content-Type"),
            std::vector<std::string>{up.content_type});
  EXPECT_EQ(up.fields, (std::map<std::string, std::string>{{"acl", "private"},
                                                           {"key", "v1"}}));
  EXPECT_EQ(up.file_field, "blob");
  EXPECT_EQ(up.file_name, "dir/a.txt");
  EXPECT_EQ(up.size, 5u);
  EXPECT_TRUE(up.complete);
  // The instruction request carried JSON with the upload token.
  ASSERT_EQ(server_.Instructions().size(), 1u);
  EXPECT_EQ(server_.Instructions()[0].content_type, "application/json");
  EXPECT_NE(
      server_.Instructions()[0].body.find("\"asset\":{\"id\":\"token-1\"}"),
      std::string::npos);
}

// Headers that frame the request or name the connection are the HTTP
// client's own: an instruction that names them changes neither how the body
// is framed nor which host it is for, and its other headers still go out.
TEST_F(ClientTest, InstructionCannotSetTransportHeaders) {
  struct Case {
    const char* name;
    std::string headers;  // JSON members besides "X-Kept"
  };
  const std::vector<Case> cases = {
      {"Content-Length", R"("Content-Length":"10")"},
      {"content-length in lower case", R"("content-length":"10")"},
      {"Transfer-Encoding identity", R"("Transfer-Encoding":"identity")"},
      {"Transfer-Encoding chunked", R"("transfer-encoding":"chunked")"},
      {"Host", R"("Host":"elsewhere.invalid")"},
      {"Connection", R"("Connection":"close")"},
      {"Keep-Alive", R"("Keep-Alive":"timeout=1")"},
      {"TE", R"("TE":"trailers")"},
      {"Trailer", R"("Trailer":"X-Sum")"},
      {"Upgrade", R"("Upgrade":"h2c")"},
      {"Expect", R"("Expect":"100-continue")"},
      {"Proxy-Authorization", R"("Proxy-Authorization":"Basic eDp5")"},
      {"proxy-connection in capitals", R"("PROXY-CONNECTION":"keep-alive")"},
      {"all at once",
       R"("Content-Length":"10","Transfer-Encoding":"identity",)"
       R"("Host":"elsewhere.invalid","Connection":"close",)"
       R"("Keep-Alive":"timeout=1","TE":"trailers","Trailer":"X-Sum",)"
       R"("Upgrade":"h2c","Expect":"100-continue",)"
       R"("Proxy-Authorization":"Basic eDp5")"},
  };
  // Far more than any length an instruction names.
  const std::string data(300 * 1024, 'd');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    server.ScriptInstruction(
        {200,
         FakeIntakeServer::UploadInstructionBody(
             "{upload}", R"(,"headers":{"X-Kept":"yes",)" + c.headers + "}")});
    auto client = Client::New(server.BaseURL());
    StringReader reader(data);
    EXPECT_EQ(client->AddObject(UploadCancellation{}, reader, "t", MetaFor("a"))
                  .Message(),
              "");
    const auto uploads = server.Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const testutil::UploadRecord& up = uploads[0];
    EXPECT_EQ(HeaderValues(up, "Transfer-Encoding"),
              std::vector<std::string>{"chunked"});
    EXPECT_EQ(HeaderValues(up, "Content-Length"), std::vector<std::string>{});
    EXPECT_EQ(
        HeaderValues(up, "Host"),
        std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
    for (const char* name :
         {"Connection", "Keep-Alive", "TE", "Trailer", "Upgrade", "Expect"}) {
      EXPECT_EQ(HeaderValues(up, name), std::vector<std::string>{}) << name;
    }
    for (const auto& [name, value] : up.headers) {
      EXPECT_FALSE(strutils::HasPrefixFold(name, "Proxy-")) << name;
    }
    EXPECT_EQ(HeaderValues(up, "X-Kept"), std::vector<std::string>{"yes"});
    EXPECT_TRUE(up.complete);
    EXPECT_EQ(up.size, data.size());
  }
}

TEST_F(ClientTest, EmptyPathUploadsAsUploadedFile) {
  StringReader reader("data");
  ASSERT_EQ(Add(reader, MetaFor("")).Message(), "");
  ASSERT_EQ(server_.Uploads().size(), 1u);
  EXPECT_EQ(server_.Uploads()[0].file_name, "uploaded_file");
}

// Only a 2xx reply stores the file, and its head is enough: how its body
// fares changes nothing. A redirect is not followed and fails the call,
// naming where it pointed; 400 and above quote the reply body, or name the
// status when the body does not come whole.
TEST_F(ClientTest, UploadReplyStatus) {
  const std::string again =
      "http://127.0.0.1:" + std::to_string(server_.port()) + "/upload/again";
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want_error;  // without the request id; empty for success
  };
  std::vector<Case> cases = {
      {"201", {201, "stored"}, ""},
      {"204", {204, ""}, ""},
      {"200 whose body is cut short",
       {.status = 200, .body = std::string(100, 'b'), .cut_after = 10},
       ""},
      {"201 whose body is cut short before its first byte",
       {.status = 201, .body = "stored", .cut_after = 0},
       ""},
      {"301 to an absolute URL",
       {.status = 301, .headers = {{"Location", again}}},
       "unexpected redirect 301 to \"" + again + "\""},
      {"307 to a relative URL",
       {.status = 307, .headers = {{"Location", "/upload/again"}}},
       "unexpected redirect 307 to \"" + again + "\""},
      {"308",
       {.status = 308, .headers = {{"Location", again}}},
       "unexpected redirect 308 to \"" + again + "\""},
      {"399 without a location", {399, ""}, "unexpected redirect 399 to \"\""},
      {"400",
       {400, "bad bucket"},
       "object upload had response code 400 with body: bad bucket"},
      {"400 whose body is cut short",
       {.status = 400, .body = std::string(100, 'b'), .cut_after = 10},
       "response code 400 got error reading body: the reply was cut short"},
      {"503 whose body is cut short",
       {.status = 503, .body = "try again later", .cut_after = 0},
       "response code 503 got error reading body: the reply was cut short"},
  };
  size_t want_uploads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ScriptUpload(c.reply);
    StringReader reader("a");
    EXPECT_EQ(WithoutRequestId(Add(reader, MetaFor("a")).Message()),
              c.want_error);
    // The redirect's target is never asked.
    EXPECT_EQ(server_.Uploads().size(), ++want_uploads);
  }
  for (const auto& up : server_.Uploads()) EXPECT_EQ(up.path, "/upload/file");
}

// The upload is done once its body has gone out whole and the head of a 2xx
// reply has come: the reply's body is not read. A 2xx head that comes while
// the body still goes out is not enough: there the server stops reading, and
// the call ends at the stall limit.
TEST(ClientUploadTest, DoneAtTheHeadOfA2xxReplyToTheWholeBody) {
  struct Case {
    const char* name;
    std::string reply;
    size_t filler;
    bool early;
    size_t file_size;
    std::string want_error;  // without the request id; empty for success
  };
  // Far more than socket buffers hold: it goes out whole only if read.
  const size_t kLong = 64 << 20;
  const std::vector<Case> cases = {
      {"200 with a long body",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLong) +
           "\r\n\r\n",
       kLong, false, 5, ""},
      {"200 without a length, its body ending with the connection",
       "HTTP/1.1 200 OK\r\n\r\n", kLong, false, 5, ""},
      {"200 cut short before the body has gone out",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 0, true,
       16 << 20, "no data sent or received for 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawUploadServer raw(c.reply, c.filler, c.early);
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    server.ScriptInstruction(
        {200, FakeIntakeServer::UploadInstructionBody(raw.URL())});
    auto client = Client::New(server.BaseURL());
    if (c.early) {
      // A server that answered early and reads no more ends the call at
      // the stall limit, cut short here.
      TransportLimits limits;
      limits.stall_timeout = std::chrono::seconds(1);
      ClientTestPeer::SetTransportLimits(*client, limits);
    }
    StringReader reader(std::string(c.file_size, 'x'));
    errors::Error err =
        client->AddObject(UploadCancellation{}, reader, "t", MetaFor("a"));
    const std::string want =
        c.want_error.empty()
            ? ""
            : "doing HTTP request: POST \"" + raw.URL() + "\": " + c.want_error;
    EXPECT_EQ(WithoutRequestId(err.Message()), want);
    // A long body was not read.
    raw.Finish();
    if (c.filler > 0) {
      EXPECT_FALSE(raw.ReplyTakenWhole());
    }
  }
}

// Failures of the exchange say what happened in plain words.
TEST_F(ClientTest, ErrorTextsSayWhatHappened) {
  const std::string port = std::to_string(server_.port());
  FakeReply cut{200, FakeIntakeServer::UploadInstructionBody("{upload}")};
  cut.cut_after = 10;
  // The server drops the connection once 1 MiB of the file has arrived,
  // with most of the 16 MiB still to send.
  FakeReply closes;
  closes.reset = true;
  closes.stall_after = 1 << 20;
  DroppingUploadServer dropping;
  const FakeReply drop{200,
                       FakeIntakeServer::UploadInstructionBody(dropping.URL())};
  struct Case {
    const char* name;
    std::string base_url;
    std::vector<FakeReply> instructions;
    std::vector<FakeReply> uploads;
    std::string want;  // without request ids
    // Upload one file first, so that the call reuses kept-alive connections.
    bool warm_up = false;
  };
  std::vector<Case> cases = {
      {"intake address without a scheme",
       "127.0.0.1:" + port,
       {},
       {},
       "parse \"127.0.0.1:" + port +
           "\": the intake address needs http:// or https://"},
      {"intake address with another scheme",
       "ftp://127.0.0.1:" + port,
       {},
       {},
       "parse \"ftp://127.0.0.1:" + port +
           "\": the intake address needs http:// or https://"},
      {"instruction reply cut short",
       server_.BaseURL(),
       std::vector<FakeReply>(7, cut),
       {},
       "json.Decode({\"fileActi): the reply was cut short"},
      {"connection closed while the body is sent",
       server_.BaseURL(),
       {},
       {closes},
       "doing HTTP request: POST \"" + server_.UploadURL() +
           "\": connection closed by the server while sending the body"},
      {"kept-alive connection dropped while the body is sent",
       server_.BaseURL(),
       {drop, drop},
       {},
       "doing HTTP request: POST \"" + dropping.URL() +
           "\": connection closed by the server while sending the body",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const FakeReply& r : c.instructions) server_.ScriptInstruction(r);
    for (const FakeReply& r : c.uploads) server_.ScriptUpload(r);
    auto client = ClientWithoutWaits(c.base_url);
    if (c.warm_up) {
      StringReader first("a");
      ASSERT_EQ(
          client->AddObject(UploadCancellation{}, first, "t", MetaFor("a"))
              .Message(),
          "");
    }
    StringReader reader(std::string(16 << 20, 'x'));
    ::testing::internal::CaptureStderr();
    errors::Error err =
        client->AddObject(UploadCancellation{}, reader, "t", MetaFor("a"));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(WithoutRequestId(err.Message()), c.want);
    EXPECT_EQ(server_.UnconsumedScripts(), 0u);
  }
}

// Text the server sends is quoted in errors and warnings cut to 1 KiB and
// with its control characters shown as escapes; an instruction reply over
// 1 MiB is not read further and fails as a decoding error.
TEST_F(ClientTest, ServerTextInErrorsIsCutAndSafe) {
  const std::string cut = "\xe2\x80\xa6";  // the ellipsis
  const std::string big(2 << 20, 'b');
  struct Case {
    const char* name;
    FakeReply instruction;  // repeated for every attempt
    FakeReply upload;
    std::string want;  // without the request id
  };
  std::vector<Case> cases = {
      {"long intake message",
       {400, "{\"message\":\"" + std::string(10000, 'm') + "\"}"},
       {},
       "returned no upload instructions: " + std::string(1024, 'm') + cut},
      {"escapes in the intake message",
       {400, R"({"message":"\u001b]0;owned\u0007 \u009b2J done"})"},
       {},
       "returned no upload instructions: \\x1b]0;owned\\x07 \\u009b2J done"},
      {"escapes in a reply that is not JSON",
       {200, "\x1b[2J{"},
       {},
       "json.Decode(\\x1b[2J{): json: parse error at line 1, column 1: syntax "
       "error while parsing value - invalid literal; last read: '<U+001B>'"},
      {"escapes in a second instruction",
       {200, R"({"fileActions":[{"action":"UPLOAD"},{"action":"\u001b[5m"}]})"},
       {},
       "returned multiple upload instructions: [{FileField: Method: FilePath: "
       "UploadURL: Fields:map[] Headers:map[] Action:UPLOAD} {FileField: "
       "Method: FilePath: UploadURL: Fields:map[] Headers:map[] "
       "Action:\\x1b[5m}]"},
      {"instruction reply over 1 MiB",
       {200, "{\"message\":\"" + big + "\"}"},
       {},
       "json.Decode({\"message\":\"" + std::string(1024 - 12, 'b') + cut +
           "): the reply is larger than 1048576 bytes"},
      {"long upload reply with escapes",
       {200, FakeIntakeServer::UploadInstructionBody("{upload}")},
       {500, "\x1b[31m" + std::string(5000, 'e')},
       "object upload had response code 500 with body: \\x1b[31m" +
           std::string(1024 - 5, 'e') + cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    for (int i = 0; i < 7; ++i) server.ScriptInstruction(c.instruction);
    server.ScriptUpload(c.upload);
    auto client = ClientWithoutWaits(server.BaseURL());
    StringReader reader("hello");
    ::testing::internal::CaptureStderr();
    errors::Error err = client->AddObject(UploadCancellation{}, reader, "token",
                                          MetaFor("a.txt"));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(WithoutRequestId(err.Message()), c.want);
    // The retry warnings quote the same bounded, escaped text.
    EXPECT_LT(logged.size(), 7 * 2048u);
    EXPECT_EQ(logged.find('\x1b'), std::string::npos);
  }
}

TEST_F(ClientTest, ReadErrorFailsTheSend) {
  StringReader reader(std::string(1 << 20, 'x'), 4096);
  errors::Error err = Add(reader, MetaFor("a"));
  EXPECT_EQ(WithoutRequestId(err.Message()),
            "doing HTTP request: read failed on purpose");
}

TEST_F(ClientTest, PassedDeadlineFailsAtOnce) {
  UploadCancellation cancellation;
  cancellation.deadline =
      std::chrono::steady_clock::now() - std::chrono::seconds(1);
  StringReader reader("a");
  errors::Error err =
      client_->AddObject(cancellation, reader, "t", MetaFor("a"));
  EXPECT_EQ(WithoutRequestId(err.Message()),
            "doing HTTP request: context deadline exceeded");
}

// A deadline that passes while the body of a failure reply comes in is the
// caller's deadline, not a failure to read the reply.
TEST_F(ClientTest, DeadlineWhileAFailureReplyComesIn) {
  FakeReply slow{400, std::string(100, 'b')};
  slow.trickle = std::chrono::milliseconds(50);
  server_.ScriptUpload(slow);
  UploadCancellation cancellation;
  cancellation.deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(1);
  StringReader reader("a");
  errors::Error err =
      client_->AddObject(cancellation, reader, "t", MetaFor("a"));
  EXPECT_EQ(WithoutRequestId(err.Message()),
            "doing HTTP request: context deadline exceeded");
  EXPECT_TRUE(errors::Is(err, errors::ContextDeadlineExceeded()));
}

TEST_F(ClientTest, BasePathIsJoined) {
  FakeIntakeServer server;
  ASSERT_TRUE(server.Start("/base"));
  auto client = Client::New(server.BaseURL() + "/");
  StringReader reader("a");
  ASSERT_EQ(client->AddObject(UploadCancellation{}, reader, "t", MetaFor("a"))
                .Message(),
            "");
  ASSERT_EQ(server.Instructions().size(), 1u);
  EXPECT_EQ(server.Instructions()[0].path, "/base/v2021.05/upload");
}

TEST_F(ClientTest, UnsafeInstructionsAreRefused) {
  struct Case {
    const char* name;
    std::string instruction;
    std::string want;  // without the request id
  };
  std::vector<Case> cases = {
      {"file URL",
       R"({"fileActions":[{"uploadUrl":"file:///tmp/x","action":"UPLOAD","method":"POST"}]})",
       "NewRequestWithContext(): unsupported protocol scheme \"file\""},
      {"file URL in capitals",
       R"({"fileActions":[{"uploadUrl":"FILE:///tmp/x","action":"UPLOAD","method":"POST"}]})",
       "NewRequestWithContext(): unsupported protocol scheme \"file\""},
      {"URL that does not parse",
       R"({"fileActions":[{"uploadUrl":"http://[::1/x","action":"UPLOAD","method":"POST"}]})",
       "NewRequestWithContext(): parse \"http://[::1/x\": Bad IPv6 address"},
      {"URL with a NUL byte",
       R"({"fileActions":[{"uploadUrl":"{upload}\u0000x","action":"UPLOAD","method":"POST"}]})",
       std::string("NewRequestWithContext(): parse \"") +
           "http://127.0.0.1:" + std::to_string(server_.port()) +
           "/upload/file\\x00x\": invalid control character in URL"},
      {"header value with a line break",
       R"({"fileActions":[{"uploadUrl":"{upload}","action":"UPLOAD","method":"POST","headers":{"X-A":"a\r\nX-B: b"}}]})",
       "NewRequestWithContext(): invalid header \"X-A\""},
      {"header name with a blank",
       R"({"fileActions":[{"uploadUrl":"{upload}","action":"UPLOAD","method":"POST","headers":{"X A":"a"}}]})",
       "NewRequestWithContext(): invalid header \"X A\""},
      {"method with a blank",
       R"({"fileActions":[{"uploadUrl":"{upload}","action":"UPLOAD","method":"PO ST"}]})",
       "NewRequestWithContext(): net/http: invalid method \"PO ST\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ScriptInstruction({200, c.instruction});
    StringReader reader("a");
    EXPECT_EQ(WithoutRequestId(Add(reader, MetaFor("a")).Message()), c.want);
    EXPECT_EQ(reader.reads(), 0);
  }
  EXPECT_TRUE(server_.Uploads().empty());
}

// The instruction's method goes out as it is, GET when it names none; the
// scheme of its URL is matched in any letter case.
TEST_F(ClientTest, UploadUsesTheInstructionsMethodAndURL) {
  struct Case {
    const char* name;
    std::string method;
    std::string scheme;
    std::string want_method;  // as recorded; empty for none
    std::string want_error;   // without the request id
  };
  const std::vector<Case> cases = {
      {"PUT", "PUT", "http", "PUT", ""},
      // The fake takes uploads by POST and PUT only and refuses the rest.
      {"no method", "", "http", "",
       "object upload had response code 404 with body: "},
      {"scheme in capitals", "POST", "HTTP", "POST", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    const std::string url = c.scheme + server.UploadURL().substr(4);
    server.ScriptInstruction({200, R"({"fileActions":[{"uploadUrl":")" + url +
                                       R"(","fileField":"file","method":")" +
                                       c.method + R"(","action":"UPLOAD"}]})"});
    auto client = Client::New(server.BaseURL());
    StringReader reader("hello");
    EXPECT_EQ(
        WithoutRequestId(
            client->AddObject(UploadCancellation{}, reader, "t", MetaFor("a"))
                .Message()),
        c.want_error);
    const auto uploads = server.Uploads();
    if (c.want_method.empty()) {
      EXPECT_TRUE(uploads.empty());
      continue;
    }
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].method, c.want_method);
    EXPECT_EQ(uploads[0].size, 5u);
  }
}

// Requests that cannot be made fail before anything is sent.
TEST(ClientRequestTest, RefusedBeforeAnythingIsSent) {
  FakeIntakeServer server;
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::string base_url;
    std::string file_path;
    std::string want;  // without the request id
  };
  const std::vector<Case> cases = {
      {"intake address with a bad port", "http://127.0.0.1:99999", "a",
       "parse \"http://127.0.0.1:99999\": Port number was not a decimal "
       "number between 0 and 65535"},
      {"file path not UTF-8", server.BaseURL(), "a\xff",
       "marshalling file metadata into JSON: proto: field "
       "orrindale.plinthwork.intake.http.api.File.file_path contains invalid "
       "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::New(c.base_url);
    StringReader reader("a");
    EXPECT_EQ(WithoutRequestId(client
                                   ->AddObject(UploadCancellation{}, reader,
                                               "t", MetaFor(c.file_path))
                                   .Message()),
              c.want);
    EXPECT_EQ(reader.reads(), 0);
  }
  EXPECT_TRUE(server.Instructions().empty());
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Without readable trusted certificates, a request to an https address
// fails before it is sent, and one to an http address goes ahead.
TEST(ClientRequestTest, HttpsNeedsTrustedCertificates) {
  const ScopedEnv file("SSL_CERT_FILE", "/nonexistent/roots.pem");
  const ScopedEnv dir("SSL_CERT_DIR", "");
  FakeIntakeServer server;
  ASSERT_TRUE(server.Start());
  const std::string https_upload = "https" + server.UploadURL().substr(4);
  struct Case {
    const char* name;
    std::string base_url;
    std::string want;  // without the request id
    size_t want_instructions;
  };
  const std::vector<Case> cases = {
      {"https intake address", "https" + server.BaseURL().substr(4),
       "POST \"/v2021.05/upload\": failed to read SystemCertPool: open "
       "/nonexistent/roots.pem: no such file or directory",
       0},
      {"https upload address", server.BaseURL(),
       "doing HTTP request: failed to read SystemCertPool: open "
       "/nonexistent/roots.pem: no such file or directory",
       1},
  };
  size_t instructions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.want_instructions; ++i) {
      server.ScriptInstruction(
          {200, FakeIntakeServer::UploadInstructionBody(https_upload)});
    }
    auto client = Client::New(c.base_url);
    StringReader reader("a");
    EXPECT_EQ(
        WithoutRequestId(
            client->AddObject(UploadCancellation{}, reader, "t", MetaFor("a"))
                .Message()),
        c.want);
    instructions += c.want_instructions;
    EXPECT_EQ(server.Instructions().size(), instructions);
    EXPECT_EQ(server.UnconsumedScripts(), 0u);
    EXPECT_EQ(reader.reads(), 0);
  }
  EXPECT_TRUE(server.Uploads().empty());
}

// A call its caller cancels ends with the caller's error, whether the body
// has begun to go out or not.
TEST_F(ClientTest, CancelledCallEndsWithTheCallersError) {
  const errors::Error stop = errors::New("stopped by the user");
  struct Case {
    const char* name;
    int reads_before_cancel;
  };
  const std::vector<Case> cases = {
      {"before the body", 0},
      {"part way through the body", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader reader(std::string(64 << 20, 'x'));
    UploadCancellation cancellation;
    cancellation.cancelled = [&] {
      return reader.reads() >= c.reads_before_cancel ? stop : errors::OK();
    };
    errors::Error err =
        client_->AddObject(cancellation, reader, "t", MetaFor("a"));
    EXPECT_EQ(WithoutRequestId(err.Message()),
              "doing HTTP request: stopped by the user");
    EXPECT_TRUE(errors::Is(err, stop));
  }
}

TEST(JoinUploadPathTest, Cases) {
  struct Case {
    std::string base, want;
  };
  for (const Case& c : std::vector<Case>{{"", "/v2021.05/upload"},
                                         {"/base/", "/base/v2021.05/upload"},
                                         {"/a/../b", "/b/v2021.05/upload"},
                                         {"/x//y/.", "/x/y/v2021.05/upload"}}) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(JoinUploadPath(c.base), c.want);
  }
}

// The descriptors open in this process.
int OpenDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int open = 0;
  while (const dirent* entry = ::readdir(dir)) open += entry->d_name[0] != '.';
  ::closedir(dir);
  return open - 1;
}

// Takes every descriptor left, under a limit a little above those open
// now so that it takes few; GiveBack closes them again.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    const int open = OpenDescriptorCount();
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(open + 16);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    taken_.reserve(64);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      taken_.push_back(fd);
    }
    errno_ = errno;
  }
  ~AllDescriptorsTaken() { GiveBack(); }
  void GiveBack() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
  }
  // Why the last open failed: EMFILE, when all were taken.
  int why() const { return errno_; }

 private:
  std::vector<int> taken_;
  int errno_ = 0;
};

// Checks of a process of its own, which end it: status 0 when all held,
// else 1, with what did not hold on standard error.
class Checks {
 public:
  void Expect(bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "%s\n", what.c_str());
    right_ = false;
  }
  [[noreturn]] void End() {
    std::fflush(stderr);
    _exit(right_ ? 0 : 1);
  }

 private:
  bool right_ = true;
};

// Whether this process can have a network namespace of its own, with no
// address but its own loopback, which is down: where the look-up of a
// name, should one start, reaches no name server.
bool NetworkOfItsOwn() {
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// What the socket callback of a transfer saw.
struct SocketsSeen {
  int made = 0;
  int failed_errno = 0;
};

curl_socket_t NoteSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* seen = static_cast<SocketsSeen*>(user);
  const int fd =
      ::socket(address->family, address->socktype, address->protocol);
  if (fd < 0) {
    seen->failed_errno = errno;
    return CURL_SOCKET_BAD;
  }
  ++seen->made;
  return fd;
}

// What libcurl reported of a transfer.
struct Reported {
  CURLcode rc = CURLE_OK;
  long os_errno = -1;
  std::string text;
  SocketsSeen sockets;
};

// A GET of `url` on a new handle, its sockets made through NoteSocket
// when `note`.
Reported Get(const std::string& url, bool note) {
  Reported reported;
  CURL* h = curl_easy_init();
  char text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  if (note) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, NoteSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &reported.sockets);
  }
  reported.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &reported.os_errno);
  reported.text = text;
  curl_easy_cleanup(h);
  return reported;
}

// What libcurl says of a transfer that finds no descriptor for its
// socket, which the client relies on to tell a limit of the machine from a
// server that cannot be reached: it could not connect, and says neither
// why (CURLINFO_OS_ERRNO is 0) nor that it never tried; its socket
// callback is asked for the socket, and sees EMFILE. The look-up of a
// name, which needs a socket pair and a thread, does not start, and says
// so in those words (where the process can have a network of its own,
// should the look-up start all the same).
[[noreturn]] void PinWhatLibcurlSays(int port) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Checks checks;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const bool own_network = NetworkOfItsOwn();
  AllDescriptorsTaken taken;
  checks.Expect(taken.why() == EMFILE, "not all descriptors taken");
  for (bool note : {false, true}) {
    const Reported r = Get(url, note);
    const std::string how = note ? "with the socket callback: " : "";
    checks.Expect(r.rc == CURLE_COULDNT_CONNECT,
                  how + "rc " + std::to_string(r.rc));
    checks.Expect(r.os_errno == 0,
                  how + "os errno " + std::to_string(r.os_errno));
    checks.Expect(r.text.starts_with("Failed to connect to 127.0.0.1 port ") &&
                      r.text.ends_with(": Couldn't connect to server"),
                  how + "text " + r.text);
    if (note) {
      checks.Expect(r.sockets.made == 0 && r.sockets.failed_errno == EMFILE,
                    "the socket callback saw errno " +
                        std::to_string(r.sockets.failed_errno));
    }
  }
  if (own_network) {
    const Reported r = Get("http://kelto-test.invalid:1/", true);
    checks.Expect(r.rc == CURLE_COULDNT_RESOLVE_HOST,
                  "look-up: rc " + std::to_string(r.rc));
    checks.Expect(r.text == "getaddrinfo() thread failed to start",
                  "look-up: text " + r.text);
    checks.Expect(r.sockets.made == 0 && r.sockets.failed_errno == 0,
                  "look-up: a socket was asked for");
  }
  checks.End();
}

TEST(ClientLimitDeathTest, WhatLibcurlSaysWithoutADescriptor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Listening, so that a connection made would succeed.
  int port = 0;
  const int listener = ListenOnLoopback(4, &port);
  ASSERT_NE(port, 0);
  EXPECT_EXIT(PinWhatLibcurlSays(port), ::testing::ExitedWithCode(0), "");
  ::close(listener);
}

// A call whose first request finds no descriptor for its socket (or, for
// a name, for its look-up) fails at once: the limit is named, the
// instruction request is not tried again, the error says that nothing was
// sent, and the server saw nothing.
TEST(ClientLimitDeathTest, NoDescriptorForTheFirstRequestFailsAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // Its checks of C++ objects test memory through a pipe, which cannot be
  // made with every descriptor taken.
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeIntakeServer server;
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string name;
    std::string base_url;
    std::string want_end;
    // Only in a network of its own.
    bool looks_up;
  };
  const Case cases[] = {
      {"an address", server.BaseURL(),
       "POST \"/v2021.05/upload\": Post \"http://127.0.0.1:" + port +
           "/v2021.05/upload\": dial tcp 127.0.0.1:" + port +
           ": socket: too many open files",
       false},
      {"a name", "http://kelto-test.invalid:1",
       "POST \"/v2021.05/upload\": Post "
       "\"http://kelto-test.invalid:1/v2021.05/upload\": lookup "
       "kelto-test.invalid: too many open files",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = [&] {
      Checks checks;
      if (c.looks_up && !NetworkOfItsOwn()) checks.End();
      auto client = Client::New(c.base_url);
      int waits = 0;
      BackoffEnv env = BackoffEnv::Real();
      env.sleep = [&](Duration) { ++waits; };
      ClientTestPeer::SetBackoffEnv(*client, env);
      StringReader file("hello");
      AllDescriptorsTaken taken;
      const errors::Error err =
          client->AddObject(UploadCancellation{}, file, "t", MetaFor("f"));
      taken.GiveBack();
      checks.Expect(WithoutRequestId(err.Message()) == c.want_end,
                    "error " + err.Message());
      checks.Expect(MetLimitBeforeSending(err), "not marked as unsent");
      checks.Expect(waits == 0, "tried again");
      checks.Expect(server.Instructions().empty(), "the server saw it");
      checks.End();
    };
    EXPECT_EXIT(call(), ::testing::ExitedWithCode(0), "");
  }
}

// An upload whose socket cannot be made once its instruction has come
// fails with the limit named, and is not marked as unsent: the instruction
// request went out. The instruction's server takes every descriptor left
// before it replies; the upload goes to another server.
TEST(ClientLimitDeathTest, NoDescriptorForTheUploadIsAfterSending) {
#if defined(__SANITIZE_ADDRESS__)
  // Its checks of C++ objects test memory through a pipe, which cannot be
  // made with every descriptor taken.
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeIntakeServer instructions;
  FakeIntakeServer uploads;
  ASSERT_TRUE(uploads.Start());
  ASSERT_TRUE(instructions.Start());
  const std::string upload_url = uploads.UploadURL();
  auto call = [&] {
    Checks checks;
    std::optional<AllDescriptorsTaken> taken;
    FakeReply reply{200, FakeIntakeServer::UploadInstructionBody(upload_url)};
    reply.before_reply = [&] { taken.emplace(); };
    instructions.ScriptInstruction(reply);
    auto client = ClientWithoutWaits(instructions.BaseURL());
    StringReader file("hello");
    const errors::Error err =
        client->AddObject(UploadCancellation{}, file, "t", MetaFor("f"));
    taken.reset();
    const std::string port = std::to_string(uploads.port());
    checks.Expect(WithoutRequestId(err.Message()) ==
                      "doing HTTP request: POST \"" + upload_url +
                          "\": dial tcp 127.0.0.1:" + port +
                          ": socket: too many open files",
                  "error " + err.Message());
    checks.Expect(!MetLimitBeforeSending(err), "marked as unsent");
    checks.Expect(instructions.Instructions().size() == 1,
                  "instruction requests: " +
                      std::to_string(instructions.Instructions().size()));
    checks.Expect(uploads.Uploads().empty(), "the upload arrived");
    checks.End();
  };
  EXPECT_EXIT(call(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelto::httpintake
