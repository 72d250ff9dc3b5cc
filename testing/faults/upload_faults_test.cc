// Fault injection for `kelto objects upload` and the HTTP intake client: an
// intake that fails at random, and servers that never answer or stall.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "intake/httpintake/api/intake.pb.h"
#include "intake/httpintake/client/client.h"
#include "intake/httpintake/client/client_testing.h"
#include "testing/httpfake/intake_server.h"
#include "testing/run_binary.h"
#include "testing/sha256_hex.h"

namespace kelto::faults {
namespace {

using testutil::FakeIntakeServer;
using testutil::FakeReply;
using testutil::FaultRates;
using testutil::RunBinary;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::TempDir;
using Clock = std::chrono::steady_clock;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// The quoted paths of "failed to upload paths: "a", "b"" on `out`, which
// holds no other quotes in these runs.
std::set<std::string> FailedPaths(const std::string& out) {
  std::set<std::string> paths;
  const std::string marker = "failed to upload paths: ";
  size_t pos = out.find(marker);
  if (pos == std::string::npos) return paths;
  const size_t end = out.find('\n', pos);
  std::string list = out.substr(pos + marker.size(), end - pos - marker.size());
  for (size_t open = list.find('"'); open != std::string::npos;) {
    size_t close = list.find('"', open + 1);
    if (close == std::string::npos) break;
    paths.insert(list.substr(open + 1, close - open - 1));
    open = list.find('"', close + 1);
  }
  return paths;
}

// `text` without the "<uuid> " request identifiers that errors carry.
std::string WithoutRequestIds(const std::string& text) {
  static const std::regex kId(
      "<[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}> ");
  return std::regex_replace(text, kId, "");
}

RunResult Upload(const FakeIntakeServer& server, const std::string& work_dir,
                 std::vector<std::string> args, int parallel,
                 std::chrono::seconds limit) {
  RunOptions opts;
  opts.args = {"objects", "upload", "--asset", "tok"};
  for (auto& a : args) opts.args.push_back(a);
  opts.work_dir = work_dir;
  opts.env = {{"KELTO_INTAKE_SERVER_ADDRESS", server.BaseURL()},
              {"KELTO_PARALLEL", std::to_string(parallel)}};
  opts.timeout = limit;
  return RunBinary(testutil::KeltoBinary(), opts);
}

// Every file either arrives exactly once, whole and with its digest, or is
// named in the final error, and the exit status tells which.
//
// The first run is the heavy one: 1,000 files with 30 % of instruction
// requests and 10 % of uploads failing, so that some files fail both of
// their attempts and the error must name exactly those. A second, smaller
// run with more attempts checks the all-uploaded exit.
//
// The client waits for real between instruction attempts (0.5 s to 11 s,
// growing), so the run time is set by those waits. 64 workers (and 160
// server threads, so that kept-alive connections never queue at the fake)
// spread the waits, about 0.6 s per file on average, and the first run
// takes some 25 s, most of it the tail of the few files whose instruction
// request failed four or more times in a row.
TEST(UploadFaultsTest, EveryFileArrivesOnceOrIsNamedInTheError) {
  ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  struct Case {
    std::string name;
    int files;
    int attempts;
    FaultRates rates;
    bool want_failures;  // whether some file is expected to fail for good
  };
  const std::vector<Case> cases = {
      // About 1 % of the files fail both attempts: failures are expected.
      {"1000 files, 30% instruction and 10% upload faults",
       1000,
       2,
       {.instruction = 0.3, .upload = 0.1, .seed = 11},
       true},
      // Six attempts leave a file a 1e-6 chance of failing for good.
      {"200 files, 10% instruction and 10% upload faults, 6 attempts",
       200,
       6,
       {.instruction = 0.1, .upload = 0.1, .seed = 12},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIntakeServer server;
    server.SetThreads(160);
    ASSERT_TRUE(server.Start());
    server.InjectFaults(c.rates);

    TempDir dir;
    std::filesystem::create_directory(dir.Join("files"));
    std::mt19937 gen(c.rates.seed);
    std::map<std::string, std::string> want;  // path -> digest
    for (int i = 0; i < c.files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "files/%04d", i);
      // Sizes from empty to 16 KiB, the content unique per file.
      std::string data = std::string(name) + "\n";
      data.resize(i == 0 ? 0 : gen() % (16 * 1024) + data.size(),
                  static_cast<char>('a' + i % 26));
      WriteFile(dir.Join(name), data);
      want[name] = testutil::Sha256Hex(data);
    }

    const auto start = Clock::now();
    RunResult r = Upload(server, dir.path(),
                         {"--attempts", std::to_string(c.attempts), "files"},
                         64, std::chrono::seconds(150));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.timed_out) << r.err.substr(0, 2000);
    std::printf("[ %s: %.1f s ]\n", c.name.c_str(),
                std::chrono::duration<double>(took).count());

    // The faults really happened, of both kinds on both endpoints.
    testutil::FaultCounts faults = server.InjectedFaults();
    EXPECT_GT(faults.instruction_500, 0);
    EXPECT_GT(faults.instruction_reset, 0);
    EXPECT_GT(faults.upload_500, 0);
    EXPECT_GT(faults.upload_reset, 0);

    // Uploads the fake accepted, per file name.
    std::map<std::string, std::vector<testutil::UploadRecord>> accepted;
    for (const testutil::UploadRecord& u : server.Uploads()) {
      if (u.reply_status == 200) accepted[u.file_name].push_back(u);
    }
    const size_t accepted_files = accepted.size();
    const std::set<std::string> failed = FailedPaths(r.out);
    for (const auto& [path, digest] : want) {
      SCOPED_TRACE(path);
      const auto& got = accepted[path];
      if (failed.count(path) > 0) {
        EXPECT_TRUE(got.empty()) << "failed file arrived";
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].complete);
      EXPECT_EQ(got[0].sha256, digest);
      EXPECT_NE(
          r.out.find("Uploaded file \"" + path + "\" with content sha256 " +
                     digest + " using filename \"" + path + "\"\n"),
          std::string::npos);
    }
    for (const std::string& path : failed) {
      EXPECT_EQ(want.count(path), 1u) << "unknown path in the error: " << path;
    }
    EXPECT_EQ(accepted_files + failed.size(), want.size());
    if (failed.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out.substr(r.out.size() - 500);
      EXPECT_EQ(r.out.find("Error running kelto"), std::string::npos);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.out.find("Error running kelto: failed to upload paths: "),
                std::string::npos);
    }
    EXPECT_EQ(!failed.empty(), c.want_failures) << failed.size() << " failed";
  }
}

// An upload server that never answers, or stops reading mid-body, is cut
// off by --timeout on each attempt: the command ends with a clear error.
TEST(UploadFaultsTest, StalledUploadEndsAtTheTimeout) {
  ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  struct Case {
    std::string name;
    size_t size;
    int64_t stall_after;
  };
  const std::vector<Case> cases = {
      {"never answers after the body", 1000, -1},
      // Far more than socket buffers hold, so the sender really blocks.
      {"stalls mid-body", 32 << 20, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    for (int i = 0; i < 2; ++i) {
      FakeReply stall;
      stall.delay = std::chrono::seconds(60);
      stall.stall_after = c.stall_after;
      server.ScriptUpload(stall);
    }
    TempDir dir;
    WriteFile(dir.Join("f"), std::string(c.size, 'x'));
    // The run's limit is half the fake's stall: a run that ends within it
    // was ended by its timeout, however slowly it went.
    RunResult r = Upload(server, dir.path(), {"--timeout", "1s", "f"}, 1,
                         std::chrono::seconds(30));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    const std::string line =
        "uploadFile(\"f\"): AddObject(\"f\") file upload error: doing HTTP "
        "request: context deadline exceeded\n";
    // One line per attempt.
    const std::string err = WithoutRequestIds(r.err);
    size_t first = err.find(line);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(line, first + 1), std::string::npos) << err;
    EXPECT_EQ(r.out, "Error running kelto: failed to upload paths: \"f\"\n");
    // The stalled handlers record their uploads once the fake stops: one at
    // most per attempt. A starved attempt can reach its 1 s limit before its
    // request reaches the fake, so fewer is no fault.
    server.Stop();
    EXPECT_LE(server.Uploads().size(), 2u);
  }
}

class NullReader : public httpintake::Reader {
 public:
  errors::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

// An instruction server that accepts and then never answers: each attempt
// ends at the stall limit and is retried, and the call ends with the curl
// error instead of hanging. The stall limit is cut to 1 s for the test;
// curl judges the speed over a window of a few seconds, so an attempt ends
// some 7 s after the request went out. The clock runs fast (a minute per
// reading) so the 120 s retry budget is spent after two attempts.
TEST(UploadFaultsTest, SilentInstructionServerEndsAtTheStallLimit) {
  FakeIntakeServer server;
  ASSERT_TRUE(server.Start());
  for (int i = 0; i < 8; ++i) {
    FakeReply silent;
    silent.delay = std::chrono::seconds(60);
    server.ScriptInstruction(silent);
  }
  auto client = httpintake::Client::New(server.BaseURL());
  httpintake::TransportLimits limits;
  limits.connect_timeout = std::chrono::seconds(1);
  limits.stall_timeout = std::chrono::seconds(1);
  httpintake::ClientTestPeer::SetTransportLimits(*client, limits);
  auto readings = std::make_shared<int>(0);
  const auto origin = Clock::now();
  httpintake::BackoffEnv env;
  env.now = [readings, origin] {
    return origin + std::chrono::minutes((*readings)++);
  };
  env.sleep = [](httpintake::Duration) {};
  env.random = [] { return 0.5; };
  httpintake::ClientTestPeer::SetBackoffEnv(*client, env);

  orrindale::plinthwork::intake::http::api::File meta;
  meta.mutable_expected_attributes()->add_identifiers()->set_sha256(
      std::string(64, 'a'));
  meta.set_file_path("f");
  NullReader reader;
  ::testing::internal::CaptureStderr();
  const auto start = Clock::now();
  errors::Error err =
      client->AddObject(httpintake::UploadCancellation{}, reader, "tok", meta);
  const auto took = Clock::now() - start;
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.ok());
  const std::string want = "POST \"/v2021.05/upload\": Post \"" +
                           server.BaseURL() +
                           "/v2021.05/upload\": Operation too slow.";
  const std::string got = WithoutRequestIds(err.Message());
  EXPECT_EQ(got.substr(0, want.size()), want) << got;
  // One retry, announced, then the policy's budget is spent.
  EXPECT_EQ(server.Instructions().size(), 2u);
  EXPECT_NE(WithoutRequestIds(log).find(
                "failed to get upload instructions, will retry in 1s: " + want),
            std::string::npos)
      << log;
  // Before the fake's first answer would have come.
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_TRUE(server.Uploads().empty());
}

// A file written to between the hashing and the upload is not sent under
// its old digest: the attempt fails before the body is complete, and the
// next attempt hashes the file afresh and sends what it now holds.
TEST(UploadFaultsTest, FileChangedWhileUploadingIsSentAfresh) {
  ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  const std::string old_text(256 << 10, 'o');
  struct Case {
    std::string name;
    std::ios::openmode mode;
    std::string write;
    std::string want;  // the file's text once written
  };
  const std::vector<Case> cases = {
      {"appended", std::ios::app, "more", old_text + "more"},
      {"truncated", std::ios::out | std::ios::trunc, "short", "short"},
      {"rewritten in place, same size", std::ios::in | std::ios::out,
       std::string(old_text.size(), 'n'), std::string(old_text.size(), 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("f");
    WriteFile(path, old_text);
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    // Written once the file has been hashed and announced, before the
    // instruction to send it arrives.
    FakeReply reply{200, FakeIntakeServer::UploadInstructionBody("{upload}")};
    reply.before_reply = [&] {
      std::fstream f(path, std::ios::binary | c.mode);
      f << c.write;
    };
    server.ScriptInstruction(reply);

    RunResult r =
        Upload(server, dir.path(), {"f"}, 1, std::chrono::seconds(60));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(WithoutRequestIds(r.err).find(
                  "uploadFile(\"f\"): AddObject(\"f\") file upload error: "
                  "doing HTTP request: file changed while uploading\n"),
              std::string::npos)
        << r.err;
    const std::string digest = testutil::Sha256Hex(c.want);
    EXPECT_EQ(r.out, "Uploaded file \"f\" with content sha256 " + digest +
                         " using filename \"f\"\n");
    // The second announcement names what the file now holds.
    const auto announced = server.Instructions();
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_NE(announced[0].body.find(testutil::Sha256Hex(old_text)),
              std::string::npos);
    EXPECT_NE(announced[1].body.find(digest), std::string::npos);
    EXPECT_NE(announced[1].body.find("\"size\":\"" +
                                     std::to_string(c.want.size()) + "\""),
              std::string::npos);
    // Only the fresh bytes ever arrived whole.
    int complete = 0;
    for (const testutil::UploadRecord& u : server.Uploads()) {
      if (!u.complete) continue;
      ++complete;
      EXPECT_EQ(u.sha256, digest);
    }
    EXPECT_EQ(complete, 1);
  }
}

// An upload that the server redirects stored nothing: the attempt fails,
// naming the redirect, and the redirect is not followed.
TEST(UploadFaultsTest, RedirectedUploadIsAFailedAttempt) {
  ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  FakeIntakeServer server;
  ASSERT_TRUE(server.Start());
  const std::string elsewhere = server.UploadURL() + "-elsewhere";
  for (int i = 0; i < 2; ++i) {
    server.ScriptUpload({.status = 302, .headers = {{"Location", elsewhere}}});
  }
  TempDir dir;
  WriteFile(dir.Join("f"), "hello");
  RunResult r = Upload(server, dir.path(), {"f"}, 1, std::chrono::seconds(60));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Error running kelto: failed to upload paths: \"f\"\n");
  const std::string line =
      "uploadFile(\"f\"): AddObject(\"f\") file upload error: unexpected "
      "redirect 302 to \"" +
      elsewhere + "\"\n";
  const std::string err = WithoutRequestIds(r.err);
  const size_t first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(line, first + 1), std::string::npos) << err;
  ASSERT_EQ(server.Uploads().size(), 2u);
  for (const auto& u : server.Uploads()) EXPECT_EQ(u.path, "/upload/file");
}

// A 2xx reply to an upload whose body is cut short still means the file was
// stored: the command counts it uploaded and does not send it again, whether
// the first attempt's reply alone is cut or every attempt's would be.
TEST(UploadFaultsTest, CutReplyToAStoredUploadIsNotSentAgain) {
  ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  struct Case {
    std::string name;
    int cut_replies;  // of the two attempts
  };
  const std::vector<Case> cases = {
      {"first attempt only", 1},
      {"every attempt", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    for (int i = 0; i < c.cut_replies; ++i) {
      server.ScriptUpload(
          {.status = 200, .body = std::string(100, 'b'), .cut_after = 10});
    }
    TempDir dir;
    WriteFile(dir.Join("f"), "hello");
    RunResult r = Upload(server, dir.path(), {"--attempts", "2", "f"}, 1,
                         std::chrono::seconds(60));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Uploaded file \"f\" with content sha256 " +
                         testutil::Sha256Hex("hello") +
                         " using filename \"f\"\n");
    EXPECT_EQ(r.err.find("file upload error"), std::string::npos) << r.err;
    // One stored copy, sent once.
    const auto uploads = server.Uploads();
    EXPECT_EQ(uploads.size(), 1u);
    for (const testutil::UploadRecord& u : uploads) EXPECT_TRUE(u.complete);
    EXPECT_EQ(server.Instructions().size(), 1u);
  }
}

// A client with no waits between attempts and the given request limit.
std::unique_ptr<httpintake::Client> FastRetryingClient(
    const FakeIntakeServer& server, std::chrono::milliseconds request_limit) {
  auto client = httpintake::Client::New(server.BaseURL());
  httpintake::TransportLimits limits;
  limits.request_timeout = request_limit;
  httpintake::ClientTestPeer::SetTransportLimits(*client, limits);
  httpintake::BackoffEnv env = httpintake::BackoffEnv::Real();
  env.sleep = [](httpintake::Duration) {};
  env.random = [] { return 0.5; };
  httpintake::ClientTestPeer::SetBackoffEnv(*client, env);
  return client;
}

orrindale::plinthwork::intake::http::api::File MetaFor(const std::string& p) {
  orrindale::plinthwork::intake::http::api::File meta;
  meta.mutable_expected_attributes()->add_identifiers()->set_sha256(
      std::string(64, 'a'));
  meta.set_file_path(p);
  return meta;
}

// Instruction replies that would never end, or never stop coming, fail
// their attempt, which is retried like any other: one that trickles a byte
// at a time ends at the request's overall limit (cut to 3 s here), one far
// over the reply limit is dropped once the limit is read (its request
// limit is far longer than any machine takes to send that much). Each
// warning quotes at most 1 KiB of the reply.
TEST(UploadFaultsTest, EndlessInstructionRepliesFailTheirAttempt) {
  const std::string instruction =
      FakeIntakeServer::UploadInstructionBody("{upload}");
  FakeReply trickle{200, instruction};
  trickle.trickle = std::chrono::milliseconds(100);
  FakeReply huge{200, "{\"message\":\"" + std::string(16 << 20, 'h') + "\"}"};
  struct Case {
    std::string name;
    FakeReply reply;
    std::chrono::seconds request_limit;
    std::vector<std::string> want_in_warning;  // without request ids
  };
  const std::vector<Case> cases = {
      {"trickles",
       trickle,
       std::chrono::seconds(3),
       {"will retry in 1s: json.Decode({\"file",
        "): Operation timed out after "}},
      {"16 MiB",
       huge,
       std::chrono::seconds(120),
       {"will retry in 1s: json.Decode({\"message\":\"" +
        std::string(1024 - 12, 'h') +
        "\xe2\x80\xa6): the reply is larger than 1048576 bytes\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    server.ScriptInstruction(c.reply);
    auto client = FastRetryingClient(server, c.request_limit);
    NullReader reader;
    ::testing::internal::CaptureStderr();
    errors::Error err = client->AddObject(httpintake::UploadCancellation{},
                                          reader, "tok", MetaFor("f"));
    const std::string log =
        WithoutRequestIds(::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(server.Instructions().size(), 2u);
    EXPECT_EQ(server.Uploads().size(), 1u);
    for (const std::string& want : c.want_in_warning) {
      EXPECT_NE(log.find(want), std::string::npos) << log;
    }
    EXPECT_LT(log.size(), 2048u) << log;
  }
}

// `size` bytes of 'x'.
class FillReader : public httpintake::Reader {
 public:
  explicit FillReader(size_t size) : left_(size) {}
  errors::Result<size_t> Read(char* buf, size_t len) override {
    const size_t n = std::min(len, left_);
    std::memset(buf, 'x', n);
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

// A client whose connect and stall limits are cut to `connect` and 1 s.
std::unique_ptr<httpintake::Client> ImpatientClient(
    const FakeIntakeServer& server, std::chrono::seconds connect) {
  auto client = httpintake::Client::New(server.BaseURL());
  httpintake::TransportLimits limits;
  limits.connect_timeout = connect;
  limits.stall_timeout = std::chrono::seconds(1);
  httpintake::ClientTestPeer::SetTransportLimits(*client, limits);
  return client;
}

// An upload server that takes the request and stops reading it, or reads
// it all and never answers, is cut off by the stall limit, whether or not
// a deadline bounds the upload (--timeout 0 sets none): the call fails,
// naming the stall and not the deadline, so the caller's next attempt can
// start. The command's own limits cannot be cut from outside, so this is
// the client as `objects upload` runs it; there each failed call is a
// failed attempt.
TEST(UploadFaultsTest, StalledUploadEndsAtTheStallLimit) {
  struct Case {
    std::string name;
    size_t size;
    int64_t stall_after;
    std::optional<std::chrono::seconds> deadline;
  };
  const std::vector<Case> cases = {
      // Far more than socket buffers hold, so the sender really blocks.
      {"stops reading mid-body", 32 << 20, 1 << 20, std::nullopt},
      {"stops reading mid-body, far deadline", 32 << 20, 1 << 20,
       std::chrono::seconds(30)},
      {"never answers after the body", 1000, -1, std::nullopt},
      {"never answers after the body, far deadline", 1000, -1,
       std::chrono::seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    FakeReply stall;
    stall.delay = std::chrono::seconds(60);
    stall.stall_after = c.stall_after;
    server.ScriptUpload(stall);
    auto client = ImpatientClient(server, std::chrono::seconds(1));
    httpintake::UploadCancellation cancellation;
    if (c.deadline) cancellation.deadline = Clock::now() + *c.deadline;
    FillReader reader(c.size);
    const auto start = Clock::now();
    errors::Error err =
        client->AddObject(cancellation, reader, "tok", MetaFor("f"));
    const auto took = Clock::now() - start;
    EXPECT_EQ(WithoutRequestIds(err.Message()),
              "doing HTTP request: POST \"" + server.UploadURL() +
                  "\": no data sent or received for 1s");
    // Before the fake's answer would have come.
    EXPECT_LT(took, stall.delay);
  }
}

// A port on 127.0.0.1 where connecting never completes: its socket listens
// but never accepts, and one connection made at once fills its queue, so
// the system ignores every further attempt to connect.
class UnansweredPort {
 public:
  UnansweredPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) !=
            0 ||
        ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // The handshake's last step reaches the queue a moment after connect
    // returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~UnansweredPort() {
    ::close(filler_);
    ::close(listener_);
  }
  int port() const { return port_; }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/upload/never";
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// An upload address that never takes the connection fails the call at the
// connect limit, with or without a deadline; only a deadline nearer than
// that limit ends it as the deadline.
TEST(UploadFaultsTest, UnansweredUploadEndsAtTheConnectLimit) {
  UnansweredPort never;
  ASSERT_NE(never.port(), 0);
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> deadline;
    std::chrono::seconds connect;
    std::string want_prefix;  // without request ids
  };
  const std::string timed_out =
      "doing HTTP request: POST \"" + never.URL() + "\": ";
  const std::vector<Case> cases = {
      {"no deadline", std::nullopt, std::chrono::seconds(1), timed_out},
      {"far deadline", std::chrono::seconds(12), std::chrono::seconds(1),
       timed_out},
      {"deadline nearer than the connect limit", std::chrono::seconds(1),
       std::chrono::seconds(5),
       "doing HTTP request: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    server.ScriptInstruction(
        {200, FakeIntakeServer::UploadInstructionBody(never.URL())});
    auto client = ImpatientClient(server, c.connect);
    httpintake::UploadCancellation cancellation;
    if (c.deadline) cancellation.deadline = Clock::now() + *c.deadline;
    FillReader reader(1000);
    const auto start = Clock::now();
    errors::Error err =
        client->AddObject(cancellation, reader, "tok", MetaFor("f"));
    const auto took = Clock::now() - start;
    const std::string got = WithoutRequestIds(err.Message());
    EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << got;
    EXPECT_EQ(got.find("deadline") != std::string::npos,
              c.want_prefix.find("deadline") != std::string::npos)
        << got;
    // Before the far deadline would have ended it.
    EXPECT_LT(took, std::chrono::seconds(12));
  }
}

}  // namespace
}  // namespace kelto::faults
