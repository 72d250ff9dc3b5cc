/*
 * Checks how a StreamReader delivers messages and how it ends. Most tests script a FakeFrontend,
 * open a stream on its channel and call Next until the end or an error; the fake's recorded calls
 * then show what the server saw. Bytes that a typed reply would not produce come from a raw HTTP/2
 * server instead. The tests also cover what surrounds the reading: a request that is never sent, a
 * context owned by the reader, and a stream dropped or cancelled before its end.
 */
#include "rpc/stream_reader.h"

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/rule.pb.h"
#include "plinthwork/frontend/api/objects.grpc.pb.h"
#include "rpc/channel_args.h"
#include "rpc/status_error.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/rawh2/raw_h2_server.h"

namespace kelto::rpc {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
namespace core = ::orrindale::api;
using fakes::FakeFrontend;
using fakes::Reply;

// Fixes the request and reply types in one place, so that OpenStream deduces its template
// arguments from the method.
StreamMethod<fe::EnvironmentObjectId, fe::ObjectChunk> GetObject() {
  return KELTO_RPC_METHOD(fe::Objects, GetObject);
}

fe::ObjectChunk Chunk(std::string data) {
  fe::ObjectChunk chunk;
  chunk.set_data(std::move(data));
  return chunk;
}

// Sets nothing but the hash, which lets a test compare the request's whole encoding byte for byte.
fe::EnvironmentObjectId Request(std::string sha256) {
  fe::EnvironmentObjectId req;
  req.set_sha256(std::move(sha256));
  return req;
}

// The data of every chunk of `stream`, received into `chunk`, and how the
// stream ended: OK at its normal end.
std::pair<std::vector<std::string>, errors::Error> ReadAll(
    StreamReader<fe::ObjectChunk>& stream, fe::ObjectChunk* chunk) {
  // Collected outside `chunk`, because each Next that reads clears the chunk first.
  std::vector<std::string> got;
  while (true) {
    errors::Result<bool> more = stream.Next(chunk);
    // The error is tested before the value: `*more` has a meaning only when the result is ok.
    // Chunks received before a failure are returned along with it.
    if (!more.ok()) return {got, more.error()};
    if (!*more) return {got, errors::OK()};
    got.push_back(chunk->data());
  }
}

TEST(StreamReaderTest, YieldsChunksThenEndOrStatus) {
  struct Case {
    std::string name;
    std::vector<fe::ObjectChunk> chunks;
    grpc::Status end;
    std::vector<std::string> want_chunks;
    std::string want_error;  // empty: the normal end
  };
  // An empty chunk in the middle must count as a message, not as the end. The two failures differ
  // in whether data came first; in both, the status arrives only after the chunks that were sent.
  const std::vector<Case> cases = {
      {"2+0+3 bytes then OK",
       {Chunk("ab"), Chunk(""), Chunk("cde")},
       grpc::Status::OK,
       {"ab", "", "cde"},
       ""},
      {"error after partial data",
       {Chunk("ab"), Chunk("cd")},
       grpc::Status(grpc::StatusCode::DATA_LOSS, "storage failed"),
       {"ab", "cd"},
       "rpc error: code = DataLoss desc = storage failed"},
      {"no chunks", {}, grpc::Status::OK, {}, ""},
      {"refused before any chunk",
       {},
       grpc::Status(grpc::StatusCode::NOT_FOUND, "object not found"),
       {},
       "rpc error: code = NotFound desc = object not found"},
  };
  // One fake and one channel serve all cases, so the calls recorded by the end are one for each
  // case, in table order.
  FakeFrontend fake;
  std::shared_ptr<grpc::Channel> channel = fake.NewChannel();
  const std::string path = FakeFrontend::Path("Objects/GetObject");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Script(path, Reply::Stream(c.chunks, c.end));
    // Declared before the stream, so that it is destroyed after it: the reader keeps a pointer to
    // the context and may use it in its destructor.
    CallContext context;
    auto stream = OpenStream(*channel, GetObject(), context, Request("a1b2"));

    fe::ObjectChunk chunk;
    auto [got, err] = ReadAll(stream, &chunk);
    EXPECT_EQ(got, c.want_chunks);
    if (c.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want_error);
      EXPECT_EQ(Code(err), c.end.error_code());
    }
    // The end is final: asking again gives the same result.
    errors::Result<bool> again = stream.Next(&chunk);
    EXPECT_EQ(again.ok(), c.want_error.empty());
    if (again.ok()) {
      EXPECT_FALSE(*again);
    }
    if (!again.ok()) {
      EXPECT_EQ(again.error().Message(), c.want_error);
    }
    // The Next that found the end had already cleared the chunk, so the last data ("cde" in the
    // first case) is gone; the repeated Next returns the stored result without touching it.
    EXPECT_TRUE(chunk.data().empty());
  }
  // The request goes out as given: only sha256, field 1.
  std::vector<fakes::RecordedCall> calls = fake.Calls(path);
  // Asserted, since the lines below index the first call. Equal counts also show that the refused
  // call was not sent a second time.
  ASSERT_EQ(calls.size(), cases.size());
  EXPECT_EQ(calls[0].RequestAs<fe::EnvironmentObjectId>().sha256(), "a1b2");
  // 0x0a is field 1 with the length-delimited wire type (1 << 3 | 2) and 0x04 is the length of
  // "a1b2". The literal is split because the hex escape would otherwise swallow the letters and
  // digits after it.
  EXPECT_EQ(calls[0].request->SerializeAsString(),
            "\x0a\x04"
            "a1b2");
}

// A request whose text is not UTF-8 is never sent: the stream reports the
// field from its first Next.
TEST(StreamReaderTest, RequestWithInvalidUtf8IsNotSent) {
  FakeFrontend fake;
  std::shared_ptr<grpc::Channel> channel = fake.NewChannel();
  // As long as a hex SHA-256, 64 bytes, but 0xff can occur nowhere in UTF-8.
  std::string bad_hash = std::string(63, 'a') + "\xff";
  const std::string want =
      "encoding the request: proto: field "
      "orrindale.plinthwork.frontend.api.EnvironmentObjectId.sha256 contains "
      "invalid UTF-8";
  {
    CallContext context;
    auto stream = OpenStream(*channel, GetObject(), context, Request(bad_hash));
    fe::ObjectChunk chunk;
    // The second round checks that the stored failure is repeated; no call exists that could
    // produce it anew.
    for (int i = 0; i < 2; ++i) {
      errors::Result<bool> got = stream.Next(&chunk);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), want);
    }
  }
  {
    // The overload that takes ownership has its own failure path, which hands the context to the
    // failed reader.
    auto stream =
        OpenStream(*channel, GetObject(), std::make_unique<CallContext>(),
                   Request(bad_hash));
    fe::ObjectChunk chunk;
    errors::Result<bool> got = stream.Next(&chunk);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), want);
  }
  // Asked without a path, so a call to any method would show up.
  EXPECT_TRUE(fake.Calls().empty());
}

// A message that arrives but does not decode ends the stream with an error
// of its own, after the messages before it, never as the normal end; the
// rest of the call is cancelled.
TEST(StreamReaderTest, MessageThatDoesNotDecodeEndsWithAnError) {
  // Serves twice: as the valid message around each broken one and as the source of the bytes that
  // are cut short.
  core::Rule good;
  good.mutable_rule_id()->set_name("fine");
  core::Rule not_utf8;
  not_utf8.mutable_rule_id()->set_name("r\xff");
  const std::string kWire =
      "decoding the reply: proto: cannot parse invalid wire-format data";
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // Four bytes of `good` end inside the rule id, whose length promises at least six bytes: a tag,
  // a length and "fine". The pair 00 01 is a tag with field number 0 and its value; its length is
  // given because the string would otherwise end at the NUL. 0x0c is field 1 with the end-group
  // wire type (1 << 3 | 4).
  const Case cases[] = {
      {"text not UTF-8", not_utf8.SerializeAsString(),
       "decoding the reply: proto: field orrindale.api.RuleId.name contains "
       "invalid UTF-8"},
      {"cut short", good.SerializeAsString().substr(0, 4), kWire},
      {"field number 0", std::string("\x00\x01", 2), kWire},
      {"end of a group never begun", "\x0c", kWire},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply holds a good message, the broken one, another good one and an OK status. A reader
    // that skipped the broken message would return the third, and one that took it for the end
    // would report success.
    errors::Result<std::unique_ptr<rawh2::RawH2Server>> server =
        rawh2::RawH2Server::Start(
            {{{":status", "200"}, {"content-type", "application/grpc"}},
             rawh2::GrpcFrame(good.SerializeAsString()) +
                 rawh2::GrpcFrame(c.bytes) +
                 rawh2::GrpcFrame(good.SerializeAsString()),
             rawh2::Headers{{"grpc-status", "0"}}});
    ASSERT_TRUE(server.ok()) << server.error().Message();
    grpc::ChannelArguments args = ChannelArgs();
    // Keeps a proxy named in the environment from coming between the channel and this server.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
        (*server)->address(), grpc::InsecureChannelCredentials(), args);
    CallContext context;
    // Built by hand because the reply type is Rule, not the ObjectChunk that the real method
    // returns: the cases need a text field to break. The raw server answers with the same bytes
    // whatever the declared type.
    auto stream = OpenStream(*channel,
                             StreamMethod<fe::EnvironmentObjectId, core::Rule>(
                                 fe::Objects::service_full_name(), "GetObject"),
                             context, Request("ab"));
    core::Rule rule;
    errors::Result<bool> first = stream.Next(&rule);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_TRUE(*first);
    EXPECT_EQ(rule.rule_id().name(), "fine");
    // The first round decodes and fails; the second gets the stored error, although a good message
    // followed on the wire.
    for (int i = 0; i < 2; ++i) {
      errors::Result<bool> got = stream.Next(&rule);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
      // A failed decode may have filled part of the message, so Next clears it again; the caller
      // never sees half a rule.
      EXPECT_EQ(rule.ByteSizeLong(), 0u);
    }
  }
}

// Over a real call: the chunks before the one that does not decode, then
// its error, not the end that the server's OK status would make it look
// like.
TEST(StreamReaderTest, UndecodableChunkIsNoEnd) {
  FakeFrontend fake;
  std::shared_ptr<grpc::Channel> channel = fake.NewChannel();
  fe::ObjectChunk broken = Chunk("b");
  // Adds an unknown field numbered 0, which is written as the bytes 00 01. The chunk thus has
  // readable data, "b", and still fails to decode as a whole.
  broken.GetReflection()->MutableUnknownFields(&broken)->AddVarint(0, 1);
  fake.Script(FakeFrontend::Path("Objects/GetObject"),
              Reply::Stream(std::vector{Chunk("a"), broken, Chunk("c")}));
  CallContext context;
  auto stream = OpenStream(*channel, GetObject(), context, Request("ab"));
  fe::ObjectChunk chunk;
  errors::Result<bool> first = stream.Next(&chunk);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(chunk.data(), "a");
  errors::Result<bool> second = stream.Next(&chunk);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(),
            "decoding the reply: proto: cannot parse invalid wire-format data");
}

TEST(StreamReaderTest, OwnsItsContextWhenGivenOne) {
  FakeFrontend fake;
  std::shared_ptr<grpc::Channel> channel = fake.NewChannel();
  fake.Script(FakeFrontend::Path("Objects/GetObject"),
              Reply::Stream(std::vector{Chunk("xyz")}));
  auto context = std::make_unique<CallContext>();
  context->AddMetadata("authorization", "token-1");
  // Moves the reader from the returned temporary into the optional, so the test also covers the
  // move: the temporary is left finished and without a call, and its destructor must not cancel
  // the stream.
  std::optional<StreamReader<fe::ObjectChunk>> stream;
  stream.emplace(
      OpenStream(*channel, GetObject(), std::move(context), Request("ff")));
  fe::ObjectChunk chunk;
  errors::Result<bool> first = stream->Next(&chunk);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(chunk.data(), "xyz");
  errors::Result<bool> end = stream->Next(&chunk);
  ASSERT_TRUE(end.ok()) << end.error().Message();
  EXPECT_FALSE(*end);
  // The header was set only on the context handed over, so its arrival shows that the call ran
  // under that context.
  EXPECT_EQ(fake.Calls()[0].MetadataValues("authorization"),
            std::vector<std::string>{"token-1"});
}

// A reader dropped before the end cancels the call instead of waiting for
// the rest of the stream: the fake, a minute from its next message, sees
// the call cancelled after the one message read.
TEST(StreamReaderTest, AbandonedStreamIsCancelled) {
  FakeFrontend fake;
  std::shared_ptr<grpc::Channel> channel = fake.NewChannel();
  const std::string path = FakeFrontend::Path("Objects/GetObject");
  // The first chunk goes out at once and the second only after a minute, so the call is still open
  // when the reader is dropped.
  fake.Script(path, Reply::Stream(std::vector{Chunk("a"), Chunk("b")})
                        .WithPauses({std::chrono::milliseconds(0),
                                     std::chrono::minutes(1)}));
  // Outside the inner block, because the reader's destructor cancels through this context as the
  // block ends.
  CallContext context;
  {
    auto stream = OpenStream(*channel, GetObject(), context, Request("ab"));
    fe::ObjectChunk chunk;
    errors::Result<bool> first = stream.Next(&chunk);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    ASSERT_TRUE(*first);
  }
  // The server learns of the cancellation a little after the client, so the test waits for the
  // call to end before it looks at the record.
  std::vector<fakes::RecordedCall> calls =
      fake.AwaitEnded(path, 1, std::chrono::seconds(20));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].ended);
  EXPECT_TRUE(calls[0].cancelled);
  // One of the two scripted chunks: the fake stopped during the pause and did not send the second.
  EXPECT_EQ(calls[0].sent, 1u);
}

TEST(StreamReaderTest, NextAfterCancelReportsCanceled) {
  FakeFrontend fake;
  std::shared_ptr<grpc::Channel> channel = fake.NewChannel();
  // The call may end before it reaches the server, so it is not scripted.
  fake.Handle(FakeFrontend::Path("Objects/GetObject"),
              [](const fakes::RecordedCall&) {
                // The delay makes it likely that the call is still waiting for its first chunk
                // when Cancel runs.
                return Reply::Stream(std::vector{Chunk("a"), Chunk("b")})
                    .WithDelay(std::chrono::milliseconds(300));
              });
  CallContext context;
  auto stream = OpenStream(*channel, GetObject(), context, Request("ab"));
  // Cancel drains the call and stores its status, so the Next below returns that status without
  // reading anything.
  stream.Cancel();
  stream.Cancel();  // once is enough; again does nothing
  fe::ObjectChunk chunk;
  errors::Result<bool> got = stream.Next(&chunk);
  ASSERT_FALSE(got.ok());
  // Cancelling must not look like the normal end: the caller gets an error with a code it can
  // recognise.
  EXPECT_EQ(Code(got.error()), grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace kelto::rpc
