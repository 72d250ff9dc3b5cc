#include "rpc/call_context.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// The two ways the call helpers run an attempt: a unary call, read to its
// second message, and a stream, read to its end.
enum class Kind { kUnary, kStream };
const char* Name(Kind kind) {
  return kind == Kind::kUnary ? "unary" : "stream";
}

// What the library reports of how one attempt ended, as the call helpers
// read it, and what the rule makes of it.
struct Reported {
  internal::Ending ended;
  bool send_again = false;
};

// A plain-text channel to `target` through no proxy.
std::shared_ptr<grpc::Channel> Direct(const std::string& target,
                                      int max_receive_message_size = 0) {
  grpc::ChannelArguments args = ChannelArgs(max_receive_message_size);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                   args);
}

// Runs the first attempt of a call to `target` with `request` as the call
// helpers run theirs, to its end.
Reported FirstAttempt(Kind kind, const std::string& target,
                      const std::string& request_bytes = "") {
  // A receive limit that only one row's reply passes.
  std::shared_ptr<grpc::Channel> channel =
      Direct(target, /*max_receive_message_size=*/16);
  CallContext call;
  // A safety net: every row ends long before.
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
  internal::Attempt attempt(call);
  grpc::Slice slice(request_bytes);
  const grpc::ByteBuffer request(&slice, 1);
  Reported got;
  if (kind == Kind::kUnary) {
    grpc::ByteBuffer reply;
    got.ended =
        internal::UnaryAttempt(*channel, kPath, attempt, request, &reply);
  } else {
    internal::LibraryCall stream(*channel, kPath, attempt, request);
    grpc::ByteBuffer message;
    while (stream.Read(&message)) {
    }
    got.ended = stream.Finish();
  }
  got.send_again = attempt.SendAgain(got.ended);
  return got;
}

// The facts of one ending, on one line.
std::string Facts(bool headers_written, bool reply_headers, bool trailers_only,
                  bool transport_ended, bool channel_failing, int messages,
                  bool send_again) {
  auto no = [](bool fact) { return fact ? "" : "no "; };
  return std::string(no(headers_written)) + "headers written, " +
         no(reply_headers) + "reply headers, " + no(trailers_only) +
         "status alone, " + no(transport_ended) + "transport's end, " +
         no(channel_failing) + "channel failing, " + std::to_string(messages) +
         " messages, " + no(send_again) + "send again";
}

// The facts by which `Attempt::SendAgain` tells a call that the server
// never took from every other end, as this library reports them, for both
// kinds of attempt; a library whose reports change fails a row here rather
// than sending calls again that the server ran, or no longer sending again
// those it never took.
//  - A call none of which reached the server says so by the write of its
//    headers, which failed: the call found no connection, or met one whose
//    drain the library knew of (a server that drains each connection as it
//    opens). Headers that were written say so whatever comes after, for a
//    request larger than the stream's window too.
//  - Reading the reply's headers succeeds for every status alone, and the
//    library tells a status alone apart; a status alone that the transport
//    made up for a refusal carries the library's sign that the transport
//    ended the call, which a server's own does not set. So does a refusal
//    of a request still being written, whose window the server never gave
//    back.
TEST(CallContextTest, LibraryReportsTellTheCallsTheServerNeverTookApart) {
  struct Row {
    std::string name;
    std::optional<RawH2Server::Reply> reply;  // none: nothing listens
    size_t request_size = 0;
    grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE;
    std::string text;  // the status text, or its beginning
    bool headers_written = true;
    bool reply_headers = true;
    bool trailers_only = false;
    bool transport_ended = false;
    bool channel_failing = false;
    int messages = 0;
    bool send_again = false;
  };
  using Reply = RawH2Server::Reply;
  Reply drained{kGrpcHeaders, rawh2::GrpcFrame(""), kStatusOk};
  drained.drain_connections = 1;
  // A request larger than the stream's window, which the server does not
  // give back: its writing never ends.
  constexpr size_t kLarge = 110 * 1024;
  auto at_headers = [](rawh2::First first) {
    Reply reply{kGrpcHeaders, "", kStatusOk, first};
    reply.at_headers = true;
    return reply;
  };
  Reply large_answered{kGrpcHeaders, rawh2::GrpcFrame(""), kStatusOk};
  large_answered.give_window = true;
  const Row rows[] = {
      {.name = "GOAWAY above the stream",
       .reply =
           Reply{kGrpcHeaders, "", kStatusOk, rawh2::First::kGoAwayUntaken},
       .text = kGoAway,
       .trailers_only = true,
       .transport_ended = true,
       .send_again = true},
      {.name = "REFUSED_STREAM",
       .reply = Reply{kGrpcHeaders, "", kStatusOk, rawh2::First::kRefuse},
       .text = kRefused,
       .trailers_only = true,
       .transport_ended = true,
       .send_again = true},
      {.name = "REFUSED_STREAM at the headers",
       .reply = at_headers(rawh2::First::kRefuse),
       .text = kRefused,
       .trailers_only = true,
       .transport_ended = true,
       .send_again = true},
      {.name = "REFUSED_STREAM at the headers of a large request",
       .reply = at_headers(rawh2::First::kRefuse),
       .request_size = kLarge,
       .text = kRefused,
       .trailers_only = true,
       .transport_ended = true,
       .send_again = true},
      {.name = "GOAWAY above the stream at the headers of a large request",
       .reply = at_headers(rawh2::First::kGoAwayUntaken),
       .request_size = kLarge,
       .text = kGoAway,
       .trailers_only = true,
       .transport_ended = true,
       .send_again = true},
      {.name = "a large request, answered",
       .reply = large_answered,
       .request_size = kLarge,
       .code = grpc::StatusCode::OK,
       .text = "",
       .transport_ended = true,
       .messages = 1},
      {.name = "GOAWAY naming the stream, then closed",
       .reply = Reply{kGrpcHeaders, "", kStatusOk, rawh2::First::kGoAwayTaken},
       .text = "Socket closed",
       .trailers_only = true,
       .transport_ended = true},
      {.name = "the server's own status alone, in GOAWAY's words",
       .reply =
           Reply{Joined(kGrpcHeaders, Status("14", kGoAway)), "", std::nullopt},
       .text = kGoAway,
       .trailers_only = true},
      {.name = "the server's own status alone, in REFUSED_STREAM's words",
       .reply = Reply{Joined(kGrpcHeaders, Status("14", kRefused)), "",
                      std::nullopt},
       .text = kRefused,
       .trailers_only = true},
      {.name = "headers, then the server's status in GOAWAY's words",
       .reply = Reply{kGrpcHeaders, "", Status("14", kGoAway)},
       .text = kGoAway,
       .transport_ended = true},
      {.name = "headers, then REFUSED_STREAM",
       .reply =
           Reply{kGrpcHeaders, "", kStatusOk, rawh2::First::kHeadersThenRefuse},
       .text = kRefused,
       .transport_ended = true},
      {.name = "headers, then GOAWAY above the stream",
       .reply = Reply{kGrpcHeaders, "", kStatusOk,
                      rawh2::First::kHeadersThenGoAwayUntaken},
       .text = kGoAway,
       .transport_ended = true},
      {.name = "headers of the server's own, then its status",
       .reply = Reply{Joined(kGrpcHeaders, {{"x-served-by", "backend-1"}}), "",
                      Status("14", kGoAway)},
       .text = kGoAway,
       .transport_ended = true},
      {.name = "headers, then the same code in other words",
       .reply =
           Reply{kGrpcHeaders, "", Status("14", std::string(kGoAway) + "!")},
       .text = std::string(kGoAway) + "!",
       .transport_ended = true},
      {.name = "headers, then the same words with another code",
       .reply = Reply{kGrpcHeaders, "", Status("13", kGoAway)},
       .code = grpc::StatusCode::INTERNAL,
       .text = kGoAway,
       .transport_ended = true},
      {.name = "a message, then the status in GOAWAY's words",
       .reply =
           Reply{kGrpcHeaders, rawh2::GrpcFrame(""), Status("14", kGoAway)},
       .text = kGoAway,
       .transport_ended = true,
       .messages = 1},
      {.name = "a message above the receive limit",
       .reply = Reply{kGrpcHeaders, rawh2::GrpcFrame(std::string(100, 'x')),
                      kStatusOk},
       .code = grpc::StatusCode::RESOURCE_EXHAUSTED,
       .text = "Received message larger than max (100 vs. 16)"},
      {.name = "a connection drained as it opened",
       .reply = drained,
       .text = kGoAway,
       .headers_written = false,
       .trailers_only = true,
       .transport_ended = true,
       .send_again = true},
      {.name = "nothing listens",
       .text = kNoConnection,
       .headers_written = false,
       .reply_headers = false,
       .channel_failing = true},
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
      const Reported got =
          FirstAttempt(kind, address, std::string(row.request_size, 'r'));
      const internal::Ending& e = got.ended;
      EXPECT_EQ(e.status.error_code(), row.code);
      EXPECT_TRUE(e.status.error_message().starts_with(row.text))
          << e.status.error_message();
      EXPECT_EQ(Facts(e.headers_written, e.reply_headers, e.trailers_only,
                      e.transport_ended, e.channel_failing, e.messages,
                      got.send_again),
                Facts(row.headers_written, row.reply_headers, row.trailers_only,
                      row.transport_ended, row.channel_failing, row.messages,
                      row.send_again));
      if (server != nullptr && !row.headers_written) {
        // A drained connection took nothing.
        for (const RawH2Server::Request& request : server->Requests()) {
          EXPECT_NE(request.got, "drained");
        }
      }
    }
  }
}

// Runs one attempt of `kind` on `channel` as the call helpers run theirs,
// to its end.
Reported AttemptOn(grpc::Channel& channel, Kind kind) {
  CallContext call;
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
  internal::Attempt attempt(call);
  grpc::Slice slice(std::string("r"));
  const grpc::ByteBuffer request(&slice, 1);
  Reported got;
  if (kind == Kind::kUnary) {
    grpc::ByteBuffer reply;
    got.ended =
        internal::UnaryAttempt(channel, kPath, attempt, request, &reply);
  } else {
    internal::LibraryCall stream(channel, kPath, attempt, request);
    grpc::ByteBuffer message;
    while (stream.Read(&message)) {
    }
    got.ended = stream.Finish();
  }
  got.send_again = attempt.SendAgain(got.ended);
  return got;
}

// The facts of an ending that did not have its headers written, or did.
std::string FactsOf(const Reported& got) {
  const internal::Ending& e = got.ended;
  return Facts(e.headers_written, e.reply_headers, e.trailers_only,
               e.transport_ended, e.channel_failing, e.messages,
               got.send_again);
}

// A connection that allows one stream at a time, takes it without an
// answer and closes its socket without a GOAWAY: the call it took is the
// server's, and fails; those queued behind it never had their headers
// written, and the transport ends them in the words of the socket's end
// ("Socket closed"), not those of a refusal. Each of them goes out again.
TEST(CallContextTest, CallsQueuedBehindAStreamLimitWhenTheSocketClosesGoAgain) {
  constexpr int kCalls = 8;
  for (Kind kind : {Kind::kUnary, Kind::kStream}) {
    SCOPED_TRACE(Name(kind));
    RawH2Server::Reply reply{kGrpcHeaders, rawh2::GrpcFrame(""), kStatusOk};
    reply.hold_connections = 1;
    errors::Result<std::unique_ptr<RawH2Server>> server =
        RawH2Server::Start(reply);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    std::shared_ptr<grpc::Channel> channel = Direct((*server)->address());
    // Connected first, so that every call meets the held connection.
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() +
                                          std::chrono::seconds(20)));
    std::mutex mu;
    std::vector<Reported> ended;
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&] {
        Reported got = AttemptOn(*channel, kind);
        std::lock_guard<std::mutex> lock(mu);
        ended.push_back(std::move(got));
      });
    }
    for (std::thread& t : threads) t.join();
    std::map<std::string, int> facts;
    for (const Reported& got : ended) {
      EXPECT_EQ(got.ended.status.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(got.ended.status.error_message(), "Socket closed");
      ++facts[FactsOf(got)];
    }
    EXPECT_EQ(facts, (std::map<std::string, int>{
                         {Facts(/*headers_written=*/true, true, true, true,
                                /*channel_failing=*/false, 0,
                                /*send_again=*/false),
                          1},
                         {Facts(/*headers_written=*/false, true, true, true,
                                /*channel_failing=*/false, 0,
                                /*send_again=*/true),
                          kCalls - 1},
                     }));
    std::vector<std::string> got;
    for (const RawH2Server::Request& request : (*server)->Requests()) {
      got.push_back(request.got);
    }
    EXPECT_EQ(got, std::vector<std::string>{"held"});
  }
}

// Calls put on connections as they close, over and over (a server that
// closes each one at the headers of its first request): whatever words
// the transport ends a call with ("Broken pipe", "Socket closed", a reset
// by the peer, ...), one whose headers were never written goes out again,
// and one whose headers were is not, unless its words are a refusal's. The
// library's report of each ending is checked against that; which words
// come, and how often, is the machine's.
TEST(CallContextTest, CallsPutOnClosingConnectionsGoAgainByWhatWasWritten) {
  RawH2Server::Reply reply{kGrpcHeaders, rawh2::GrpcFrame(""), kStatusOk};
  reply.hold_connections = 1 << 20;
  reply.hold_for = std::chrono::milliseconds(0);
  errors::Result<std::unique_ptr<RawH2Server>> server =
      RawH2Server::Start(reply);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  std::shared_ptr<grpc::Channel> channel = Direct((*server)->address());
  std::mutex mu;
  std::map<std::string, int> seen;
  int unwritten = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const Kind kind = (t + i) % 2 == 0 ? Kind::kUnary : Kind::kStream;
        const Reported got = AttemptOn(*channel, kind);
        const internal::Ending& e = got.ended;
        const std::string& text = e.status.error_message();
        const bool refusal = text == kGoAway || text == kRefused;
        std::lock_guard<std::mutex> lock(mu);
        ++seen[text + ": " + FactsOf(got)];
        EXPECT_EQ(e.status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(e.messages, 0);
        // A server that listens throughout: the channel can connect.
        EXPECT_FALSE(e.channel_failing);
        EXPECT_EQ(got.send_again, !e.headers_written || refusal);
        if (!e.headers_written) ++unwritten;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::string report;
  for (const auto& [facts, count] : seen) {
    report += std::to_string(count) + " " + facts + "\n";
  }
  std::cout << report;
  // The server takes one call a connection; the others queue behind it.
  EXPECT_GT(unwritten, 0) << report;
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
          EXPECT_EQ(got.ended.headers_written, c.sent);
          EXPECT_EQ(got.send_again, c.send_again);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelto::rpc
