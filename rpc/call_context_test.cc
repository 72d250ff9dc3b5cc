#include "rpc/call_context.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/channel_args.h"
#include "rpc/library_call.h"
#include "testing/closed_port.h"
#include "testing/rawh2/raw_h2_server.h"

namespace kelto::rpc {
namespace {

namespace fs = std::filesystem;
using rawh2::Listen;
using rawh2::RawH2Server;

const rawh2::Headers kGrpcHeaders = {{":status", "200"},
                                     {"content-type", "application/grpc"}};
const rawh2::Headers kStatusOk = {{"grpc-status", "0"}};
constexpr char kGoAway[] = "GOAWAY received";
constexpr char kRefused[] = "Received RST_STREAM with error code 7";
constexpr char kNoConnection[] = "failed to connect to all addresses";
constexpr char kPath[] = "/orrindale.plinthwork.frontend.api.Objects/GetObject";

rawh2::Headers Status(const std::string& code, const std::string& text) {
  return {{"grpc-status", code}, {"grpc-message", text}};
}
rawh2::Headers Joined(rawh2::Headers first, const rawh2::Headers& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The two ways the call helpers run an attempt: a unary call on the
// library's callback interface, a stream read on its own thread.
enum class Kind { kUnary, kStream };
const char* Name(Kind kind) {
  return kind == Kind::kUnary ? "unary" : "stream";
}

// What the library reports of how one attempt ended, as the call helpers
// read it, and what the rule makes of it.
struct Reported {
  internal::Ending ended;
  bool transport_ended = false;  // grpc_call_failed_before_recv_message
  bool send_again = false;
};

// Runs the first attempt of a call to `target` as the call helpers run
// theirs, to its end.
Reported FirstAttempt(Kind kind, const std::string& target) {
  // A receive limit that only one row's reply passes.
  grpc::ChannelArguments args = ChannelArgs(/*max_receive_message_size=*/16);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      target, grpc::InsecureChannelCredentials(), args);
  CallContext call;
  // A safety net: every row ends long before.
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
  internal::Attempt attempt(call);
  grpc::Slice slice("");
  const grpc::ByteBuffer request(&slice, 1);
  Reported got;
  if (kind == Kind::kUnary) {
    grpc::ByteBuffer reply;
    got.ended = internal::UnaryAttempt(*channel, kPath, attempt.context(),
                                       request, &reply);
  } else {
    internal::StreamAttempt stream(*channel, kPath, attempt.context(), request);
    got.ended.sent = stream.sent();
    grpc::ByteBuffer message;
    while (stream.Read(&message)) ++got.ended.messages;
    got.ended.status = stream.Finish();
    // The stream's one sign of reply headers, as the reader reads it.
    got.ended.headers = !attempt.context().GetServerInitialMetadata().empty();
  }
  got.transport_ended =
      grpc_call_failed_before_recv_message(attempt.context().c_call()) != 0;
  got.send_again = attempt.SendAgain(got.ended);
  return got;
}

// A fact that may differ between the two kinds of attempt.
struct Fact {
  bool unary;
  bool stream;
  Fact(bool both) : unary(both), stream(both) {}  // NOLINT: a table's value
  Fact(bool u, bool s) : unary(u), stream(s) {}
  bool For(Kind kind) const { return kind == Kind::kUnary ? unary : stream; }
};

// The facts by which `Attempt::SendAgain` tells a call that the server
// never took from every other end, as this library reports them, for both
// kinds of attempt; a library whose reports change fails a row here rather
// than sending calls again that the server ran, or no longer sending again
// those it never took.
//  - A request that never went out says so by the write that failed: the
//    call found no connection, or met one whose drain the library knew of
//    (a server that drains each connection as it opens).
//  - The transport's refusals say so by the library's own sign, which a
//    server's own status in the same words does not set.
//  - Reply headers show on the unary interface whatever they carry; the
//    stream's reader sees only metadata of the server's own, so a stream
//    whose bare reply headers came before a refusal goes out twice at most.
TEST(CallContextTest, LibraryReportsTellTheCallsTheServerNeverTookApart) {
  struct Row {
    std::string name;
    std::optional<RawH2Server::Reply> reply;  // none: nothing listens
    grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE;
    std::string text;  // the status text, or its beginning
    bool sent = true;
    Fact headers = false;
    int messages = 0;
    Fact transport_ended = false;
    Fact send_again = false;
  };
  using Reply = RawH2Server::Reply;
  Reply drained{kGrpcHeaders, rawh2::GrpcFrame(""), kStatusOk};
  drained.drain_connections = 1;
  const Row rows[] = {
      {.name = "GOAWAY above the stream",
       .reply =
           Reply{kGrpcHeaders, "", kStatusOk, rawh2::First::kGoAwayUntaken},
       .text = kGoAway,
       .transport_ended = true,
       .send_again = true},
      {.name = "REFUSED_STREAM",
       .reply = Reply{kGrpcHeaders, "", kStatusOk, rawh2::First::kRefuse},
       .text = kRefused,
       .transport_ended = true,
       .send_again = true},
      {.name = "GOAWAY naming the stream, then closed",
       .reply = Reply{kGrpcHeaders, "", kStatusOk, rawh2::First::kGoAwayTaken},
       .text = "Socket closed",
       .transport_ended = true},
      {.name = "the server's own status alone, in GOAWAY's words",
       .reply =
           Reply{Joined(kGrpcHeaders, Status("14", kGoAway)), "", std::nullopt},
       .text = kGoAway},
      {.name = "the server's own status alone, in REFUSED_STREAM's words",
       .reply = Reply{Joined(kGrpcHeaders, Status("14", kRefused)), "",
                      std::nullopt},
       .text = kRefused},
      {.name = "headers, then the server's status in GOAWAY's words",
       .reply = Reply{kGrpcHeaders, "", Status("14", kGoAway)},
       .text = kGoAway,
       .headers = {true, false},
       .transport_ended = true,
       .send_again = {false, true}},
      {.name = "headers, then REFUSED_STREAM",
       .reply =
           Reply{kGrpcHeaders, "", kStatusOk, rawh2::First::kHeadersThenRefuse},
       .text = kRefused,
       .headers = {true, false},
       .transport_ended = true,
       .send_again = {false, true}},
      {.name = "headers, then GOAWAY above the stream",
       .reply = Reply{kGrpcHeaders, "", kStatusOk,
                      rawh2::First::kHeadersThenGoAwayUntaken},
       .text = kGoAway,
       .headers = {true, false},
       .transport_ended = true,
       .send_again = {false, true}},
      {.name = "headers of the server's own, then its status",
       .reply = Reply{Joined(kGrpcHeaders, {{"x-served-by", "backend-1"}}), "",
                      Status("14", kGoAway)},
       .text = kGoAway,
       .headers = true,
       .transport_ended = true},
      {.name = "headers, then the same code in other words",
       .reply =
           Reply{kGrpcHeaders, "", Status("14", std::string(kGoAway) + "!")},
       .text = std::string(kGoAway) + "!",
       .headers = {true, false},
       .transport_ended = true},
      {.name = "headers, then the same words with another code",
       .reply = Reply{kGrpcHeaders, "", Status("13", kGoAway)},
       .code = grpc::StatusCode::INTERNAL,
       .text = kGoAway,
       .headers = {true, false},
       .transport_ended = true},
      {.name = "a message, then the status in GOAWAY's words",
       .reply =
           Reply{kGrpcHeaders, rawh2::GrpcFrame(""), Status("14", kGoAway)},
       .text = kGoAway,
       .headers = {true, false},
       .messages = 1,
       .transport_ended = true},
      {.name = "a message above the receive limit",
       .reply = Reply{kGrpcHeaders, rawh2::GrpcFrame(std::string(100, 'x')),
                      kStatusOk},
       .code = grpc::StatusCode::RESOURCE_EXHAUSTED,
       .text = "Received message larger than max (100 vs. 16)",
       .headers = {true, false}},
      {.name = "a connection drained as it opened",
       .reply = drained,
       .text = kGoAway,
       .sent = false,
       .transport_ended = {true, false},
       .send_again = true},
      {.name = "nothing listens", .text = kNoConnection, .sent = false},
  };
  for (const Row& row : rows) {
    for (Kind kind : {Kind::kUnary, Kind::kStream}) {
      SCOPED_TRACE(row.name + ", " + Name(kind));
      std::unique_ptr<RawH2Server> server;
      testutil::ClosedPort closed;
      std::string address = closed.address();
      if (row.reply) {
        errors::Result<std::unique_ptr<RawH2Server>> started =
            RawH2Server::Start(*row.reply);
        ASSERT_TRUE(started.ok()) << started.error().Message();
        server = std::move(*started);
        address = server->address();
      }
      ASSERT_FALSE(address.empty());
      const Reported got = FirstAttempt(kind, address);
      EXPECT_EQ(got.ended.status.error_code(), row.code);
      EXPECT_TRUE(got.ended.status.error_message().starts_with(row.text))
          << got.ended.status.error_message();
      EXPECT_EQ(got.ended.sent, row.sent);
      EXPECT_EQ(got.ended.headers, row.headers.For(kind));
      EXPECT_EQ(got.ended.messages, row.messages);
      EXPECT_EQ(got.transport_ended, row.transport_ended.For(kind));
      EXPECT_EQ(got.send_again, row.send_again.For(kind));
      if (server != nullptr && !row.sent) {
        // A drained connection took nothing.
        for (const RawH2Server::Request& request : server->Requests()) {
          EXPECT_NE(request.got, "drained");
        }
      }
    }
  }
}

// A place to listen, and each way of writing it as a target.
struct Place {
  Listen listen;
  // The targets for a server listening at `address`.
  std::vector<std::string> (*targets)(const std::string& address);
};

std::vector<std::string> TcpTargets(const std::string& address) {
  const std::string port = address.substr(address.rfind(':') + 1);
  return {address, "dns:///" + address, "localhost:" + port, "ipv4:" + address};
}
std::vector<std::string> Tcp6Targets(const std::string& address) {
  return {address, "ipv6:" + address};
}
std::vector<std::string> UnixTargets(const std::string& path) {
  return {"unix:" + path, "unix://" + path,
          "unix:" + fs::relative(path).string()};
}
std::vector<std::string> AbstractTargets(const std::string& name) {
  return {"unix-abstract:" + name};
}

// Where nothing listens, written as `listen` writes its address.
std::string Unheard(Listen listen, const testutil::ClosedPort& v4,
                    const testutil::ClosedPort& v6, const fs::path& dir) {
  switch (listen) {
    case Listen::kIpv4:
      return v4.address();
    case Listen::kIpv6:
      return v6.address();
    case Listen::kUnix:
      return (dir / "nobody.sock").string();
    case Listen::kUnixAbstract:
      return "kelto-nobody-" + std::to_string(::getpid());
  }
  return "";
}

// The facts above hold for every way of writing the address that the
// program accepts, for both kinds of attempt: none depends on how the
// target reads, so a call refused by a connection drained as it opened
// goes out again, a refused one once more, the server's own status in the
// transport's words never, and one where nothing listens fails at once.
TEST(CallContextTest, EveryAddressFormReportsTheSameFacts) {
  using Reply = RawH2Server::Reply;
  const struct {
    std::string name;
    std::optional<Reply> reply;  // none: nothing listens
    std::string text;
    bool sent;
    bool send_again;
  } cases[] = {
      {"a connection drained as it opened",
       [] {
         Reply r{kGrpcHeaders, rawh2::GrpcFrame(""), kStatusOk};
         r.drain_connections = 1;
         return r;
       }(),
       kGoAway, false, true},
      {"REFUSED_STREAM",
       Reply{kGrpcHeaders, "", kStatusOk, rawh2::First::kRefuse}, kRefused,
       true, true},
      {"the server's own status alone, in GOAWAY's words",
       Reply{Joined(kGrpcHeaders, Status("14", kGoAway)), "", std::nullopt},
       kGoAway, true, false},
      {"nothing listens", std::nullopt, kNoConnection, false, false},
  };
  const Place places[] = {{Listen::kIpv4, TcpTargets},
                          {Listen::kIpv6, Tcp6Targets},
                          {Listen::kUnix, UnixTargets},
                          {Listen::kUnixAbstract, AbstractTargets}};
  const testutil::ClosedPort closed_v4;
  const testutil::ClosedPort closed_v6(testutil::ClosedPort::Family::kIpv6);
  ASSERT_FALSE(closed_v4.address().empty());
  ASSERT_FALSE(closed_v6.address().empty());
  const fs::path empty_dir =
      fs::temp_directory_path() /
      ("call_context_test_" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    for (const Place& place : places) {
      for (Kind kind : {Kind::kUnary, Kind::kStream}) {
        std::unique_ptr<RawH2Server> server;
        std::string address =
            Unheard(place.listen, closed_v4, closed_v6, empty_dir);
        if (c.reply) {
          Reply reply = *c.reply;
          reply.listen = place.listen;
          // Each target below opens a connection of its own.
          reply.drain_connections *= 8;
          reply.first_count = 8;
          errors::Result<std::unique_ptr<RawH2Server>> started =
              RawH2Server::Start(reply);
          ASSERT_TRUE(started.ok()) << started.error().Message();
          server = std::move(*started);
          address = server->address();
        }
        for (const std::string& target : place.targets(address)) {
          SCOPED_TRACE(c.name + ", " + target + ", " + Name(kind));
          const Reported got = FirstAttempt(kind, target);
          EXPECT_EQ(got.ended.status.error_code(),
                    grpc::StatusCode::UNAVAILABLE);
          EXPECT_TRUE(got.ended.status.error_message().starts_with(c.text))
              << got.ended.status.error_message();
          EXPECT_EQ(got.ended.sent, c.sent);
          EXPECT_EQ(got.send_again, c.send_again);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelto::rpc
