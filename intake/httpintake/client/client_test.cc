#include "intake/httpintake/client/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "intake/httpintake/api/intake.pb.h"
#include "testing/httpfake/intake_server.h"

namespace kelto::httpintake {
namespace {

namespace api = orrindale::plinthwork::intake::http::api;
using testutil::FakeIntakeServer;
using testutil::FakeReply;

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, size_t fail_after = std::string::npos)
      : data_(std::move(data)), fail_after_(fail_after) {}
  errors::Result<size_t> Read(char* buf, size_t len) override {
    ++reads_;
    if (pos_ >= fail_after_) return errors::New("read failed on purpose");
    size_t n = std::min({len, data_.size() - pos_, fail_after_ - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int reads() const { return reads_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t fail_after_;
  int reads_ = 0;
};

api::File MetaFor(const std::string& path) {
  api::File file;
  file.mutable_expected_attributes()->add_identifiers()->set_sha256(
      std::string(64, 'a'));
  file.mutable_expected_attributes()->set_size(5);
  file.set_file_path(path);
  return file;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    client_ = Client::New(server_.BaseURL());
    BackoffEnv env = BackoffEnv::Real();
    env.sleep = [this](Duration d) { waits_.push_back(d); };
    env.random = [] { return 0.5; };
    client_->SetBackoffEnv(env);
  }

  errors::Error Add(Reader& reader, const api::File& meta) {
    return client_->AddObject(CallContext{}, reader, "token-1", meta);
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
    auto client = Client::New(server.BaseURL());
    BackoffEnv env = BackoffEnv::Real();
    env.sleep = [](Duration) {};
    client->SetBackoffEnv(env);
    for (int i = 0; i < 7; ++i) server.ScriptInstruction(c.reply);
    StringReader reader("hello");
    ::testing::internal::CaptureStderr();
    errors::Error err =
        client->AddObject(CallContext{}, reader, "token", MetaFor("a.txt"));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(WithoutRequestId(err.Message()), c.want_error);
    EXPECT_EQ(server.Uploads().size(), c.want_uploads);
    if (c.want_uploads == 0) EXPECT_EQ(reader.reads(), 0);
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

TEST_F(ClientTest, UploadCarriesFieldsHeadersAndFile) {
  server_.ScriptInstruction(
      {200,
       R"({"fileActions":[{"uploadUrl":"{upload}","fileField":"blob","method":"POST","action":"UPLOAD","fields":{"key":"v1","acl":"private"},"headers":{"x-amz-meta":"m","content-type":"text/plain"}}]})"});
  StringReader reader("hello");
  ASSERT_EQ(Add(reader, MetaFor("dir/a.txt")).Message(), "");
  ASSERT_EQ(server_.Uploads().size(), 1u);
  const auto uploads = server_.Uploads();
  const auto& up = uploads[0];
  EXPECT_EQ(up.content_type.rfind("multipart/form-data; boundary=", 0), 0u)
      << up.content_type;
  EXPECT_EQ(up.headers.count("X-Amz-Meta"), 1u);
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

TEST_F(ClientTest, EmptyPathUploadsAsUploadedFile) {
  StringReader reader("data");
  ASSERT_EQ(Add(reader, MetaFor("")).Message(), "");
  ASSERT_EQ(server_.Uploads().size(), 1u);
  EXPECT_EQ(server_.Uploads()[0].file_name, "uploaded_file");
}

TEST_F(ClientTest, UploadStatus) {
  server_.ScriptUpload({399, ""});
  StringReader ok_reader("a");
  EXPECT_EQ(Add(ok_reader, MetaFor("a")).Message(), "");
  server_.ScriptUpload({400, "bad bucket"});
  StringReader bad_reader("a");
  EXPECT_EQ(WithoutRequestId(Add(bad_reader, MetaFor("a")).Message()),
            "object upload had response code 400 with body: bad bucket");
}

TEST_F(ClientTest, ReadErrorFailsTheSend) {
  StringReader reader(std::string(1 << 20, 'x'), 4096);
  errors::Error err = Add(reader, MetaFor("a"));
  EXPECT_EQ(WithoutRequestId(err.Message()),
            "doing HTTP request: read failed on purpose");
}

TEST_F(ClientTest, PassedDeadlineFailsAtOnce) {
  CallContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  StringReader reader("a");
  errors::Error err = client_->AddObject(ctx, reader, "t", MetaFor("a"));
  EXPECT_EQ(WithoutRequestId(err.Message()),
            "doing HTTP request: context deadline exceeded");
}

TEST_F(ClientTest, BasePathIsJoined) {
  FakeIntakeServer server;
  ASSERT_TRUE(server.Start("/base"));
  auto client = Client::New(server.BaseURL() + "/");
  StringReader reader("a");
  ASSERT_EQ(
      client->AddObject(CallContext{}, reader, "t", MetaFor("a")).Message(),
      "");
  ASSERT_EQ(server.Instructions().size(), 1u);
  EXPECT_EQ(server.Instructions()[0].path, "/base/v2021.05/upload");
}

TEST_F(ClientTest, UnsafeInstructionsAreRefused) {
  struct Case {
    const char* name;
    std::string instruction;
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"file URL",
       R"({"fileActions":[{"uploadUrl":"file:///tmp/x","action":"UPLOAD","method":"POST"}]})",
       "NewRequestWithContext(): unsupported protocol scheme \"file\""},
      {"header value with a line break",
       R"({"fileActions":[{"uploadUrl":"{upload}","action":"UPLOAD","method":"POST","headers":{"X-A":"a\r\nX-B: b"}}]})",
       "NewRequestWithContext(): invalid header \"X-A\""},
      {"method with a blank",
       R"({"fileActions":[{"uploadUrl":"{upload}","action":"UPLOAD","method":"PO ST"}]})",
       "NewRequestWithContext(): net/http: invalid method \"PO ST\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ScriptInstruction({200, c.instruction});
    StringReader reader("a");
    std::string got = WithoutRequestId(Add(reader, MetaFor("a")).Message());
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got;
    EXPECT_EQ(reader.reads(), 0);
  }
  EXPECT_TRUE(server_.Uploads().empty());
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

}  // namespace
}  // namespace kelto::httpintake
