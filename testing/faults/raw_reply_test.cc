// Replies that no well-behaved gRPC server sends, hand-made on the wire by
// the raw HTTP/2 server (testing/rawh2), against the kelto binary: a last
// message cut short by the end of the stream, a stream that ends without a
// status, a unary reply without a message, header values that the library
// cannot parse and quotes in its log; and the transport's refusals of a
// call, which is sent again, once, only where the server never took it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hashes/content_digest.h"
#include "plinthwork/frontend/api/objects.pb.h"
#include "rpc/call_context.h"
#include "testing/fakes/frontend_command_test.h"
#include "testing/rawh2/raw_h2_server.h"
#include "testing/run_binary.h"
#include "testing/sha256_hex.h"

namespace kelto::faults {
namespace {

namespace fs = std::filesystem;
namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using rawh2::GrpcFrame;
using rawh2::RawH2Server;
using testutil::RunResult;

const rawh2::Headers kGrpcHeaders = {{":status", "200"},
                                     {"content-type", "application/grpc"}};
const rawh2::Headers kStatusOk = {{"grpc-status", "0"}};

class RawReplyTest : public fakes::FrontendCommandTest {
 protected:
  void SetUp() override {
    FrontendCommandTest::SetUp();
    // The setup installs the server's module: a suite without it fails
    // here rather than passing these rows unseen.
    errors::Error why = rawh2::Unavailable();
    ASSERT_TRUE(why.ok()) << "no raw HTTP/2 server here: " << why.Message();
  }

  // Starts a server that gives every call `reply`; null when it cannot
  // (the test has then failed).
  std::unique_ptr<RawH2Server> Serve(const RawH2Server::Reply& reply) {
    errors::Result<std::unique_ptr<RawH2Server>> server =
        RawH2Server::Start(reply);
    EXPECT_TRUE(server.ok()) << server.error().Message();
    return server.ok() ? std::move(*server) : nullptr;
  }

  // Runs `kelto <command_line>` against `server`.
  RunResult RunAgainst(const RawH2Server& server,
                       const std::string& command_line, Options extra = {}) {
    return RunAt(server.address(), command_line, std::move(extra));
  }

 public:
  // Runs `kelto <command_line>` with the frontend address `address`.
  RunResult RunAt(const std::string& address, const std::string& command_line,
                  Options extra = {}) {
    extra.env["KELTO_PLINTHWORK_FRONTEND_ADDRESS"] = address;
    return Run(command_line, std::move(extra));
  }
  using FrontendCommandTest::Path;
  using FrontendCommandTest::Read;
};

// The names in `dir`, sorted.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Chunk(const std::string& data) {
  fe::ObjectChunk chunk;
  chunk.set_data(data);
  return GrpcFrame(chunk.SerializeAsString());
}

// The library drops a last message that the stream's end cuts short and
// reports the trailers' status: the stream reads as ending normally, with
// less content. Whatever digest names the object, the content is checked
// against it, so nothing short is kept.
TEST_F(RawReplyTest, DownloadWhoseLastMessageIsCutShortFailsItsDigest) {
  std::vector<std::string> pieces;
  std::string whole;
  for (int i = 0; i < 4; ++i) {
    std::string piece(5000, '\0');
    for (size_t k = 0; k < piece.size(); ++k) {
      piece[k] = static_cast<char>('a' + (i * 7 + k) % 26);
    }
    pieces.push_back(piece);
    whole += piece;
  }
  const std::string last = Chunk(pieces[3]);
  const struct {
    std::string name;
    std::string data;
    std::string received;  // what the library hands over
  } streams[] = {
      {"three whole chunks, the fourth cut short",
       Chunk(pieces[0]) + Chunk(pieces[1]) + Chunk(pieces[2]) +
           last.substr(0, last.size() - 100),
       whole.substr(0, 15000)},
      {"a bare length prefix", last.substr(0, 5), ""},
  };
  for (const auto& stream : streams) {
    std::unique_ptr<RawH2Server> server =
        Serve({kGrpcHeaders, stream.data, kStatusOk});
    ASSERT_NE(server, nullptr);
    for (hashes::HashType kind : {hashes::MD5, hashes::SHA1, hashes::SHA256}) {
      SCOPED_TRACE(stream.name + ", " + std::string(kind.String()));
      const std::string hash = testutil::DigestHex(kind, whole);
      fs::remove_all(Path("out"));
      fs::create_directories(Path("out"));
      RunResult r = RunAgainst(*server, "objects download -t out " + hash);
      const std::string failure =
          fmt::format("content does not match its {} (got {})",
                      hashes::ContentDigestName(kind),
                      testutil::DigestHex(kind, stream.received));
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_EQ(r.out, "Error running kelto: " + failure + "\n");
      EXPECT_EQ(r.err.rfind(hash + " download failed: " + failure + "\n", 0),
                0u)
          << r.err;
      EXPECT_TRUE(fs::is_empty(Path("out")));
    }
  }
}

// A connection that allows one stream at a time, takes the first download
// without an answer and closes its socket with no GOAWAY: the downloads
// queued behind it never reached the server, and go out again on a new
// connection, whatever words the closed socket ended them with; the one
// the server took is its own, and fails. (A download sent again at once
// may meet the closing connection still writing what it had, and have its
// request written there, after the server's end: the library reports it
// written, and it fails as one the server may have seen.)
TEST_F(RawReplyTest, DownloadsQueuedBehindAClosedConnectionGoAgain) {
  RawH2Server::Reply reply{kGrpcHeaders, Chunk("content"), kStatusOk};
  reply.hold_connections = 1;
  std::unique_ptr<RawH2Server> server = Serve(reply);
  ASSERT_NE(server, nullptr);
  // Names that are no digest: the content is taken as it comes.
  constexpr int kObjects = 8;
  std::string list;
  for (int i = 0; i < kObjects; ++i) {
    list += "object-" + std::to_string(i) + "\n";
  }
  Write(Path("objects.txt"), list);
  fs::create_directories(Path("out"));
  RunResult r =
      RunAgainst(*server, "objects download -p 8 -t out -f objects.txt");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::map<std::string, int> got;
  for (const RawH2Server::Request& request : server->Requests()) {
    ++got[request.got];
  }
  // The server held one download, and answered each of the others once.
  const std::vector<std::string> arrived = Entries(Path("out"));
  EXPECT_EQ(got["held"], 1) << r.err;
  EXPECT_EQ(got["answer"], static_cast<int>(arrived.size())) << r.err;
  for (const std::string& name : arrived) {
    EXPECT_EQ(Read(Path("out") / name), "content") << name;
  }
  // Each of the others failed as a stream that went out ("io.Copy"),
  // never as one whose request was never written ("client.GetObject").
  const std::string sent = " download failed: io.Copy(";
  size_t failed = 0;
  for (size_t at = r.err.find(" download failed: "); at != std::string::npos;
       at = r.err.find(" download failed: ", at + 1)) {
    ++failed;
    EXPECT_EQ(r.err.compare(at, sent.size(), sent), 0)
        << r.err.substr(at, r.err.find('\n', at) - at);
  }
  EXPECT_GE(failed, 1u) << r.err;
  EXPECT_EQ(failed + arrived.size(), static_cast<size_t>(kObjects)) << r.err;
}

// A reply whose stream ends with no status (trailers without one, or the
// headers alone, as a misconfigured proxy sends) ends every call with a
// named error, a unary one as a stream, never by the library aborting the
// program; nothing is kept.
TEST_F(RawReplyTest, RepliesWithoutStatusFailEveryCallByName) {
  struct Command {
    std::string line;
    Options options;
  };
  const Command unary = {"yara list", {}};
  const Command download = {"objects download -t out " + std::string(64, 'a'),
                            {}};
  const struct {
    std::string name;
    RawH2Server::Reply reply;
    std::vector<Command> commands;
  } replies[] = {
      {"trailers without a status",
       {kGrpcHeaders, "", rawh2::Headers{{"x-note", "no status here"}}},
       {unary,
        {"query assets", {}},
        {"yara download -t out", {}},
        {"auth login",
         {.unset = {"KELTO_AUTH_TOKEN"}, .stdin_text = "tok-1\n"}},
        download}},
      {"the headers alone",
       {kGrpcHeaders, "", std::nullopt},
       {unary, download}},
      {"a bare :status alone",
       {{{":status", "200"}}, "", std::nullopt},
       {unary, download}},
  };
  const std::string error =
      "rpc error: code = Unknown desc = No status received";
  for (const auto& reply : replies) {
    std::unique_ptr<RawH2Server> server = Serve(reply.reply);
    ASSERT_NE(server, nullptr);
    for (const Command& c : reply.commands) {
      SCOPED_TRACE(reply.name + ", " + c.line);
      fs::remove_all(Path("out"));
      fs::create_directories(Path("out"));
      RunResult r = RunAgainst(*server, c.line, c.options);
      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_TRUE(r.out.ends_with(error + "\n")) << r.out;
      EXPECT_TRUE(fs::is_empty(Path("out")));
    }
  }
}

// A reply to a call that takes one message that holds none, or two, fails
// at once with a named error, rather than crashing or waiting for the
// call's deadline.
TEST_F(RawReplyTest, UnaryReplyOfOtherThanOneMessageFails) {
  const std::string none =
      "Unimplemented desc = No message returned for unary request";
  const struct {
    std::string name;
    RawH2Server::Reply reply;
    std::string error;  // after "rpc error: code = "
  } cases[] = {
      {"no message, then the status", {kGrpcHeaders, "", kStatusOk}, none},
      {"the status in the headers alone",
       {{{":status", "200"},
         {"content-type", "application/grpc"},
         {"grpc-status", "0"}},
        "",
        std::nullopt},
       none},
      // An empty message reads as any reply.
      {"two messages",
       {kGrpcHeaders, GrpcFrame("") + GrpcFrame(""), kStatusOk},
       "Internal desc = more than one message returned for unary request"},
      // The second message alone tells, whatever comes after it.
      {"two messages, then silence",
       [] {
         RawH2Server::Reply reply{kGrpcHeaders, GrpcFrame("") + GrpcFrame(""),
                                  kStatusOk};
         reply.silence = true;
         return reply;
       }(),
       "Internal desc = more than one message returned for unary request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawH2Server> server = Serve(c.reply);
    ASSERT_NE(server, nullptr);
    RunResult r = RunAgainst(*server, "yara list");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(r.out.ends_with(
        "Error running kelto: rpc error: code = " + c.error + "\n"))
        << r.out;
  }
}

// The commands of the resend rows: a read, a write and a download.
struct ResendCommand {
  std::string name;
  std::string line;
  std::string path;
  std::string reply;  // the messages of the reply
  std::string done;   // what standard output says when it went through
  bool download;
};

std::vector<ResendCommand> ResendCommands(const std::string& content) {
  const std::string hash = testutil::Sha256Hex(content);
  return {
      {"a read", "yara list", FakeFrontend::Path("Query/QueryYaraRules"),
       GrpcFrame(""), "", false},
      {"a write", "yara delete --rule_name r1 --rule_version 1",
       FakeFrontend::Path("Rules/DeleteRule"), GrpcFrame(""),
       "Successfully deleted rule \"r1\"", false},
      {"a download", "objects download -t out " + hash,
       FakeFrontend::Path("Objects/GetObject"), Chunk(content),
       hash + " download complete\n", true},
  };
}

// One way a server answers, and what kelto then does.
struct ResendRow {
  std::string name;
  // The server's reply to a command whose reply holds `messages`.
  std::function<RawH2Server::Reply(const std::string& messages)> reply;
  std::vector<std::string> want_got;  // what each request got
  std::string error;                  // empty: the call goes through
  int want_drained = 0;               // connections drained as they opened
};

std::function<RawH2Server::Reply(const std::string&)> First(rawh2::First what,
                                                            int count = 1) {
  return [=](const std::string& messages) {
    return RawH2Server::Reply{kGrpcHeaders, messages, kStatusOk, what, count};
  };
}

std::function<RawH2Server::Reply(const std::string&)> Drained(int count) {
  return [=](const std::string& messages) {
    RawH2Server::Reply reply{kGrpcHeaders, messages, kStatusOk};
    reply.drain_connections = count;
    return reply;
  };
}

// The server's own status 14, alone, in `text`.
ResendRow OwnStatus(const std::string& text) {
  rawh2::Headers alone = kGrpcHeaders;
  alone.insert(alone.end(), {{"grpc-status", "14"}, {"grpc-message", text}});
  return {"the server's own status alone, \"" + text + "\"",
          [=](const std::string&) {
            return RawH2Server::Reply{alone, "", std::nullopt};
          },
          {"answer"},
          text};
}

const char kGoAwayText[] = "GOAWAY received";
const char kRefusedText[] = "Received RST_STREAM with error code 7";

// The rows that every address form runs too.
ResendRow RefusedOnce() {
  return {
      "REFUSED_STREAM", First(rawh2::First::kRefuse), {"refuse", "answer"}, ""};
}
ResendRow GoAwayUntakenOnce() {
  return {"GOAWAY naming no stream",
          First(rawh2::First::kGoAwayUntaken),
          {"goaway-untaken", "answer"},
          ""};
}
ResendRow DrainedTwice() {
  return {
      "drained as they open twice, then taken", Drained(2), {"answer"}, "", 2};
}

// Runs each command of `commands` against a server that answers as `row`
// says, the frontend address written as `target` makes of the server's
// address, and checks what the server got and what kelto did.
void ExpectResends(
    RawReplyTest& test, const ResendRow& row,
    const std::vector<ResendCommand>& commands, const std::string& content,
    rawh2::Listen listen,
    const std::function<std::string(const std::string&)>& target);

// A call that the server never took goes out again, with its token, and
// goes through, reads, writes and downloads alike; the server runs it once:
//  - a call whose headers were never written, as when each connection is
//    drained as it opens, goes out again at once until it gets onto one,
//    within `kMaxSends`;
//  - a call that the transport refused (a GOAWAY that names no stream as
//    taken, a stream reset with REFUSED_STREAM) goes out once more.
// A call that the server took and then lost (a GOAWAY that names its
// stream, then the connection closed) fails with the transport's words and
// is not sent again, and so does a server's own status in the words of the
// transport's refusals, or any refusal after reply headers: the server ran
// the call. The rows pin the library's reports of each: a library whose
// reports change fails them rather than silently ending the resend, or
// resending calls that ran.
TEST_F(RawReplyTest, OnlyCallsTheServerNeverTookAreSentAgain) {
  const std::string content = "the object's content";
  std::vector<ResendRow> rows = {
      GoAwayUntakenOnce(),
      RefusedOnce(),
      {"REFUSED_STREAM every time",
       First(rawh2::First::kRefuse, 3),
       {"refuse", "refuse"},
       kRefusedText},
      {"GOAWAY naming the stream, then closed",
       First(rawh2::First::kGoAwayTaken),
       {"goaway-taken"},
       "Socket closed"},
      DrainedTwice(),
      {"drained as they open three times, then taken",
       Drained(3),
       {"answer"},
       "",
       3},
      // A connection that the library opens after the last send is not
      // drained, and takes no call.
      {"drained as they open at every send",
       Drained(rpc::kMaxSends),
       {},
       kGoAwayText,
       rpc::kMaxSends},
      {"headers, then REFUSED_STREAM",
       First(rawh2::First::kHeadersThenRefuse, 3),
       {"headers-refuse"},
       kRefusedText},
      {"headers, then GOAWAY naming no stream",
       First(rawh2::First::kHeadersThenGoAwayUntaken, 3),
       {"headers-goaway-untaken"},
       kGoAwayText},
  };
  for (const std::string text : {kGoAwayText, kRefusedText}) {
    rawh2::Headers status = {{"grpc-status", "14"}, {"grpc-message", text}};
    rows.push_back(OwnStatus(text));
    rows.push_back({"headers, then the server's status, \"" + text + "\"",
                    [=](const std::string&) {
                      return RawH2Server::Reply{kGrpcHeaders, "", status};
                    },
                    {"answer"},
                    text});
    rawh2::Headers own = kGrpcHeaders;
    own.emplace_back("x-served-by", "backend-1");
    rows.push_back(
        {"headers of the server's own, then its status, \"" + text + "\"",
         [=](const std::string&) {
           return RawH2Server::Reply{own, "", status};
         },
         {"answer"},
         text});
  }
  for (const ResendRow& row : rows) {
    ExpectResends(*this, row, ResendCommands(content), content,
                  rawh2::Listen::kIpv4,
                  [](const std::string& address) { return address; });
  }
}

// The same facts whatever way the frontend address is written: as an IPv4
// or IPv6 address, or as a local socket, which can only be written so.
TEST_F(RawReplyTest, EveryAddressFormSendsAgainOnlyWhatTheServerNeverTook) {
  const std::string content = "the object's content";
  const ResendRow rows[] = {OwnStatus(kGoAwayText), RefusedOnce(),
                            GoAwayUntakenOnce(), DrainedTwice()};
  const struct {
    rawh2::Listen listen;
    std::function<std::string(const std::string&)> target;
  } forms[] = {
      {rawh2::Listen::kIpv4, [](const std::string& a) { return "ipv4:" + a; }},
      {rawh2::Listen::kIpv6, [](const std::string& a) { return "ipv6:" + a; }},
      {rawh2::Listen::kUnix, [](const std::string& a) { return "unix:" + a; }},
  };
  for (const auto& form : forms) {
    for (const ResendRow& row : rows) {
      ExpectResends(*this, row, ResendCommands(content), content, form.listen,
                    form.target);
    }
  }
}

void ExpectResends(
    RawReplyTest& test, const ResendRow& row,
    const std::vector<ResendCommand>& commands, const std::string& content,
    rawh2::Listen listen,
    const std::function<std::string(const std::string&)>& target) {
  const std::string hash = testutil::Sha256Hex(content);
  for (const ResendCommand& c : commands) {
    RawH2Server::Reply reply = row.reply(c.reply);
    reply.listen = listen;
    errors::Result<std::unique_ptr<RawH2Server>> started =
        RawH2Server::Start(reply);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    const std::unique_ptr<RawH2Server>& server = *started;
    const std::string address = target(server->address());
    SCOPED_TRACE(row.name + ", " + c.name + ", " + address);
    fs::remove_all(test.Path("out"));
    fs::create_directories(test.Path("out"));
    RunResult r = test.RunAt(address, c.line);
    EXPECT_EQ(r.signal, 0) << r.err;
    if (row.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with(c.done)) << r.out;
      EXPECT_EQ(r.err.find("rpc error"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      // yara delete says it on standard error alone.
      EXPECT_NE((r.out + r.err)
                    .find("rpc error: code = Unavailable desc = " + row.error),
                std::string::npos)
          << r.out << r.err;
    }
    std::vector<std::string> got;
    for (const RawH2Server::Request& request : server->Requests()) {
      got.push_back(request.got);
      EXPECT_EQ(request.Header(":path"), c.path);
      EXPECT_EQ(request.Header("authorization"), "token-1");
    }
    EXPECT_EQ(got, row.want_got);
    const std::vector<std::string> connections = server->Connections();
    EXPECT_EQ(std::count(connections.begin(), connections.end(), "drained"),
              row.want_drained);
    // Nothing half-downloaded stays, whichever attempt it was.
    std::vector<std::string> want_files;
    if (c.download && row.error.empty()) want_files = {hash};
    EXPECT_EQ(Entries(test.Path("out")), want_files);
    if (!want_files.empty()) {
      EXPECT_EQ(RawReplyTest::Read(test.Path("out") / hash), content);
    }
  }
}

// A request larger than the stream's window (a rule of some 114 KB) that
// the server refused at its headers, or whose connection it drained there,
// before it gave back any window: the server saw the call, so it goes out
// once more and no more, however much of it was written. `yara upload`
// then sends it again at most `--attempts` times, twice each.
TEST_F(RawReplyTest, LargeRequestTheServerSawGoesOutAtMostTwice) {
  std::string rule = "rule big {\n  strings:\n";
  for (int i = 0; i < 1000; ++i) {
    rule += fmt::format("    $s{} = \"{:0>100}\"\n", i, i);
  }
  rule += "  condition:\n    any of them\n}\n";
  ASSERT_GT(rule.size(), size_t{110} * 1024);
  Write(Path("big.yar"), rule);
  const struct {
    std::string name;
    rawh2::First first;
    std::string got;      // what each request got
    std::string error;    // after "rpc error: code = Unavailable desc = "
    bool own_connection;  // each send opens a connection of its own
  } refusals[] = {
      {"refused at its headers", rawh2::First::kRefuse, "refuse", kRefusedText,
       false},
      {"its connection drained at its headers", rawh2::First::kGoAwayUntaken,
       "goaway-untaken", kGoAwayText, true},
  };
  const struct {
    std::string flags;
    size_t sends;
  } attempts[] = {{"--attempts 0", 2}, {"", 12}};
  for (const auto& refusal : refusals) {
    for (const auto& a : attempts) {
      SCOPED_TRACE(refusal.name + ", " + a.flags);
      RawH2Server::Reply reply{kGrpcHeaders, GrpcFrame(""), kStatusOk,
                               refusal.first, 1000};
      reply.at_headers = true;
      std::unique_ptr<RawH2Server> server = Serve(reply);
      ASSERT_NE(server, nullptr);
      RunResult r = RunAgainst(*server, "yara upload " + a.flags + " big.yar");
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find("c.CreateRule error: rpc error: code = "
                           "Unavailable desc = " +
                           refusal.error),
                std::string::npos)
          << r.err;
      std::vector<std::string> got;
      for (const RawH2Server::Request& request : server->Requests()) {
        got.push_back(request.got);
        EXPECT_EQ(request.Header(":path"),
                  FakeFrontend::Path("Rules/CreateRule"));
      }
      EXPECT_EQ(got, std::vector<std::string>(a.sends, refusal.got));
      if (refusal.own_connection) {
        EXPECT_EQ(server->Connections(),
                  std::vector<std::string>(a.sends, "open"));
      }
    }
  }
}

// A write command, and how it reports that its one call failed.
struct WriteCommand {
  std::string line;
  std::string path;  // of its call
  bool intake;       // the call goes to the gRPC intake address
  // What standard output holds before the failure, and the failure's
  // message, for a call that failed with `error`.
  std::function<std::string(const std::string& error)> printed;
  std::function<std::string(const std::string& error)> message;
  // The command prints "Error: <message>" itself, alone on standard error,
  // rather than through the shell's report.
  bool self_reported = false;
};

std::vector<WriteCommand> WriteCommands() {
  const std::string asset = fakes::MethodPath(
      "orrindale.lanternix.api.v202112.Assets", "CreateAsset");
  const std::string intake = "orrindale.plinthwork.intake.grpc.api.Intake";
  const std::string hash = testutil::Sha256Hex("to detonate");
  auto none = [](const std::string&) { return std::string(); };
  auto bare = [](const std::string& error) { return error; };
  return {
      {"yara delete --rule_name r1 --rule_version 1",
       FakeFrontend::Path("Rules/DeleteRule"), false, none, bare, true},
      {"tags create --key k --value v --asset.id a1",
       FakeFrontend::Path("Tags/CreateTag"), false, none, bare, true},
      {"tags delete --name t1", FakeFrontend::Path("Tags/DeleteTag"), false,
       none, bare, true},
      {"onboard box", asset, false, none,
       [](const std::string& error) {
         return "client.CreateAsset(asset:{label:\"box\" "
                "environment_id:{id:\"env1\"}}) error: " +
                error;
       }},
      {"plinthwork mkasset box", asset, false, none,
       [](const std::string& error) {
         return "client.CreateAsset(name:\"box\"  environment_id:\"env1\") "
                "error: " +
                error;
       }},
      {"plinthwork mkenv prod",
       FakeFrontend::Path("Environments/CreateEnvironment"), false, none,
       [](const std::string& error) {
         return "failed to make environment: "
                "client.CreateEnvironment(environment:{name:\"prod\"}) "
                "error: " +
                error;
       }},
      {"objects detonate " + hash,
       FakeFrontend::Path("Objects/CreateDetonation"), false,
       [=](const std::string& error) {
         return "--- Triggering Detonation for Hash: [" + hash +
                "]\nFAILURE: client.CreateDetonation(" + hash + "): " + error +
                "\n";
       },
       [=](const std::string& error) {
         return "1 error occurred:\n\t* client.CreateDetonation(" + hash +
                "): " + error + "\n\n";
       }},
      {"objects filter create big 'size > 10'",
       fakes::MethodPath(intake, "CreateFilter"), true, none, bare},
      {"objects filter delete big", fakes::MethodPath(intake, "DeleteFilter"),
       true, none, bare},
  };
}

// A write whose reply headers came ran on the server, whatever ends it
// then: the server's own status 14 in the transport's words, or the
// transport's refusal of the stream (REFUSED_STREAM, a GOAWAY that names
// no stream as taken). Every write is sent once and fails with that end;
// sent again, the server would run it twice, and a second attempt that
// went through would hide the failure. Every request of the server gets
// the reply, so that a write sent again fails all the same and shows only
// in the count.
TEST_F(RawReplyTest, EveryWriteWhoseReplyHeadersCameIsSentOnce) {
  const rawh2::Headers own_status = {{"grpc-status", "14"},
                                     {"grpc-message", kGoAwayText}};
  const struct {
    std::string name;
    RawH2Server::Reply reply;
    std::string got;    // what the request got
    std::string error;  // after "rpc error: code = Unavailable desc = "
  } replies[] = {
      {"headers, then the server's own status 14",
       {kGrpcHeaders, "", own_status},
       "answer",
       kGoAwayText},
      {"headers, then REFUSED_STREAM",
       First(rawh2::First::kHeadersThenRefuse, 10)(""), "headers-refuse",
       kRefusedText},
      {"headers, then GOAWAY naming no stream",
       First(rawh2::First::kHeadersThenGoAwayUntaken, 10)(""),
       "headers-goaway-untaken", kGoAwayText},
  };
  for (const auto& reply : replies) {
    for (const WriteCommand& c : WriteCommands()) {
      SCOPED_TRACE(reply.name + ", " + c.line);
      std::unique_ptr<RawH2Server> server = Serve(reply.reply);
      ASSERT_NE(server, nullptr);
      // The address that the command does not use is the fake's, which
      // must see no call.
      Options options;
      options.env["KELTO_PLINTHWORK_FRONTEND_ADDRESS"] =
          c.intake ? fake_.address() : server->address();
      options.env["KELTO_GRPC_INTAKE_SERVER_ADDRESS"] =
          c.intake ? server->address() : fake_.address();
      RunResult r = Run(c.line, options);
      const std::string error =
          "rpc error: code = Unavailable desc = " + reply.error;
      const std::string message = c.message(error);
      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      if (c.self_reported) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + message + "\n");
      } else {
        EXPECT_EQ(r.out,
                  c.printed(error) + "Error running kelto: " + message + "\n");
        EXPECT_TRUE(r.err.starts_with("Error: " + message + "\n")) << r.err;
      }
      std::vector<std::string> got;
      for (const RawH2Server::Request& request : server->Requests()) {
        got.push_back(request.got);
        EXPECT_EQ(request.Header(":path"), c.path);
        EXPECT_EQ(request.Header("authorization"), "token-1");
      }
      EXPECT_EQ(got, std::vector<std::string>{reply.got});
      EXPECT_TRUE(fake_.Calls().empty());
      // A failed onboarding writes no configuration.
      EXPECT_FALSE(fs::exists(ConfigDir() / "kelto.yaml"));
    }
  }
}

// The library quotes a header value it cannot parse in its own log line;
// a server's escape sequence there shows as a visible escape, never raw.
TEST_F(RawReplyTest, LibraryLogLinesShowServerTextEscaped) {
  std::unique_ptr<RawH2Server> server =
      Serve({{{":status", "200"}, {"content-type", "text/\x1b]0;PWNED\x07"}},
             GrpcFrame(""),
             kStatusOk});
  ASSERT_NE(server, nullptr);
  RunResult r = RunAgainst(*server, "yara list");
  EXPECT_NE(r.err.find("hpack_parser.cc"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("text/\\x1b]0;PWNED\\x07"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelto::faults
