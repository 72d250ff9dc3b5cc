#include "rpc/call_context.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "rpc/channel_args.h"
#include "testing/closed_port.h"
#include "testing/rawh2/raw_h2_server.h"

namespace kelto::rpc {
namespace {

using rawh2::RawH2Server;

const rawh2::Headers kGrpcHeaders = {{":status", "200"},
                                     {"content-type", "application/grpc"}};
const rawh2::Headers kStatusOk = {{"grpc-status", "0"}};
constexpr char kGoAway[] = "GOAWAY received";
constexpr char kRefused[] = "Received RST_STREAM with error code 7";

rawh2::Headers Status(const std::string& code, const std::string& text) {
  return {{"grpc-status", code}, {"grpc-message", text}};
}
rawh2::Headers Joined(rawh2::Headers first, const rawh2::Headers& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// What the library reports of how an attempt ended, beside its status.
struct Ended {
  grpc::Status status;
  bool received = false;
  bool failed_before_recv_message = false;
  std::string peer;
  bool headers_shown = false;
  bool on_connection = false;
  bool send_again = false;
};

// Makes the first attempt of a server-streaming call to `target`, as the
// call helpers make theirs, and reads its first message and its status.
Ended FirstAttempt(const std::string& target) {
  // A receive limit that only one row's reply passes.
  grpc::ChannelArguments args = ChannelArgs(/*max_receive_message_size=*/16);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      target, grpc::InsecureChannelCredentials(), args);
  CallContext call;
  // A safety net: every row ends long before.
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
  internal::Attempt attempt(call);
  grpc::internal::RpcMethod method(
      "/orrindale.plinthwork.frontend.api.Objects/GetObject",
      grpc::internal::RpcMethod::SERVER_STREAMING);
  grpc::Slice request("");
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          channel.get(), method, &attempt.context(),
          grpc::ByteBuffer(&request, 1)));
  Ended ended;
  grpc::ByteBuffer message;
  ended.received = reader->Read(&message);
  while (reader->Read(&message)) {
  }
  ended.status = reader->Finish();
  grpc::ClientContext& context = attempt.context();
  ended.failed_before_recv_message =
      grpc_call_failed_before_recv_message(context.c_call()) != 0;
  ended.peer = context.peer();
  ended.headers_shown = !context.GetServerInitialMetadata().empty();
  ended.on_connection = attempt.OnConnection(ended.status.error_code());
  ended.send_again = attempt.SendAgain(ended.status, ended.received);
  return ended;
}

// The facts by which `Attempt::SendAgain` tells a stream that the server
// never took from every other end, as this library reports them; a library
// whose reports change fails a row here rather than sending calls again
// that the server ran, or no longer sending again those it never took.
// The transport's refusals say so by the library's own sign; a server's
// own status in the same words does not, unless reply headers came before
// it, which the library shows only by the metadata that they carry. A call
// that found no connection keeps the channel's target for its peer, which
// the call to a port where nothing listens shows; what the connection-age
// test of testing/faults meets (a call refused as its connection drains,
// before it went onto one) is that case, which no server here brings about
// at will.
TEST(CallContextTest, LibraryReportsTellTheTransportsRefusalsApart) {
  if (errors::Error why = rawh2::Unavailable(); !why.ok()) {
    GTEST_SKIP() << "no raw HTTP/2 server here: " << why.Message();
  }
  enum class Peer { kTransport, kTarget };
  struct Row {
    std::string name;
    std::optional<RawH2Server::Reply> reply;  // none: nothing listens
    std::string target_scheme = "";  // put before the address in the target
    grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE;
    std::string text;  // the status text, or its beginning
    bool received = false;
    bool failed_before_recv_message = false;
    Peer peer = Peer::kTransport;
    bool headers_shown = false;
    bool on_connection = true;
    bool send_again = false;
  };
  using Reply = RawH2Server::Reply;
  const Row rows[] = {
      {.name = "GOAWAY above the stream",
       .reply =
           Reply{kGrpcHeaders, "", kStatusOk, rawh2::First::kGoAwayUntaken},
       .text = kGoAway,
       .failed_before_recv_message = true,
       .send_again = true},
      {.name = "REFUSED_STREAM",
       .reply = Reply{kGrpcHeaders, "", kStatusOk, rawh2::First::kRefuse},
       .text = kRefused,
       .failed_before_recv_message = true,
       .send_again = true},
      {.name = "GOAWAY naming the stream, then closed",
       .reply = Reply{kGrpcHeaders, "", kStatusOk, rawh2::First::kGoAwayTaken},
       .text = "Socket closed",
       .failed_before_recv_message = true},
      {.name = "the server's own status alone, in GOAWAY's words",
       .reply =
           Reply{Joined(kGrpcHeaders, Status("14", kGoAway)), "", std::nullopt},
       .text = kGoAway},
      {.name = "the server's own status alone, in REFUSED_STREAM's words",
       .reply = Reply{Joined(kGrpcHeaders, Status("14", kRefused)), "",
                      std::nullopt},
       .text = kRefused},
      // The library shows no sign of headers that carry nothing of the
      // server's own: this reads as the transport's refusal.
      {.name = "headers, then the server's status in GOAWAY's words",
       .reply = Reply{kGrpcHeaders, "", Status("14", kGoAway)},
       .text = kGoAway,
       .failed_before_recv_message = true,
       .send_again = true},
      {.name = "headers of the server's own, then its status",
       .reply = Reply{Joined(kGrpcHeaders, {{"x-served-by", "backend-1"}}), "",
                      Status("14", kGoAway)},
       .text = kGoAway,
       .failed_before_recv_message = true,
       .headers_shown = true},
      {.name = "headers, then the same code in other words",
       .reply =
           Reply{kGrpcHeaders, "", Status("14", std::string(kGoAway) + "!")},
       .text = std::string(kGoAway) + "!",
       .failed_before_recv_message = true},
      {.name = "headers, then the same words with another code",
       .reply = Reply{kGrpcHeaders, "", Status("13", kGoAway)},
       .code = grpc::StatusCode::INTERNAL,
       .text = kGoAway,
       .failed_before_recv_message = true},
      {.name = "a message, then the status in GOAWAY's words",
       .reply =
           Reply{kGrpcHeaders, rawh2::GrpcFrame(""), Status("14", kGoAway)},
       .text = kGoAway,
       .received = true,
       .failed_before_recv_message = true},
      // The library forgets the connection of a call that it cancels.
      {.name = "a message above the receive limit",
       .reply = Reply{kGrpcHeaders, rawh2::GrpcFrame(std::string(100, 'x')),
                      kStatusOk},
       .code = grpc::StatusCode::RESOURCE_EXHAUSTED,
       .text = "Received message larger than max (100 vs. 16)",
       .peer = Peer::kTarget},
      {.name = "nothing listens",
       .text = "failed to connect to all addresses",
       .peer = Peer::kTarget,
       .on_connection = false},
      // What a target written as an address costs: the call's peer reads as
      // on a connection before it went onto one.
      {.name = "nothing listens, the target an address",
       .target_scheme = "ipv4:",
       .text = "failed to connect to all addresses",
       .peer = Peer::kTarget},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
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
    const std::string target = row.target_scheme + address;
    const Ended got = FirstAttempt(target);
    EXPECT_EQ(got.status.error_code(), row.code);
    EXPECT_TRUE(got.status.error_message().starts_with(row.text))
        << got.status.error_message();
    EXPECT_EQ(got.received, row.received);
    EXPECT_EQ(got.failed_before_recv_message, row.failed_before_recv_message);
    EXPECT_EQ(got.peer,
              row.peer == Peer::kTransport ? "ipv4:" + address : target);
    EXPECT_EQ(got.headers_shown, row.headers_shown);
    EXPECT_EQ(got.on_connection, row.on_connection);
    EXPECT_EQ(got.send_again, row.send_again);
  }
}

}  // namespace
}  // namespace kelto::rpc
