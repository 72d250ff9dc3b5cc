/*
 * Drives OpenStream and StreamReader through the generated Objects stub against a FakeFrontend,
 * whose reply for a method path is set before the stream is opened. The tests read with Next and
 * compare the chunks, the end and the status, and where the request or the cancellation matters
 * they look at the calls the fake recorded. Both ways of holding the context are covered: one kept
 * by the test and one moved into the reader. The last two tests end a stream early, once by
 * dropping the reader and once by calling Cancel.
 */
#include "cli/internal/rpc/stream_reader.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/rpc/status_error.h"
#include "plinthwork/frontend/api/objects.grpc.pb.h"
#include "testing/fakes/fake_frontend.h"

namespace kelto::rpc {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;

fe::ObjectChunk Chunk(std::string data) {
  fe::ObjectChunk chunk;
  chunk.set_data(std::move(data));
  return chunk;
}

fe::EnvironmentObjectId Request(std::string sha256) {
  fe::EnvironmentObjectId req;
  req.set_sha256(std::move(sha256));
  return req;
}

TEST(StreamReaderTest, YieldsChunksThenEndOrStatus) {
  struct Case {
    std::string name;
    std::vector<fe::ObjectChunk> chunks;
    grpc::Status end;
    std::vector<std::string> want_chunks;
    std::string want_error;  // empty: the normal end
  };
  // The empty chunk in the first case shows that an empty message is not the end of the stream:
  // only the result of Next tells the two apart, so three entries are expected, the middle one "".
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
  // One fake serves all the cases, so its recorded calls add up over the loop; the count after the
  // loop relies on that.
  FakeFrontend fake;
  auto objects = fe::Objects::NewStub(fake.NewChannel());
  const std::string path = FakeFrontend::Path("Objects/GetObject");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Script(path, Reply::Stream(c.chunks, c.end));
    // A context serves a single call, so each case makes its own. It is declared before the stream
    // and therefore destroyed after it, as the reader keeps only a pointer to it.
    grpc::ClientContext context;
    auto stream = OpenStream(*objects, &fe::Objects::Stub::GetObject, context,
                             Request("a1b2"));

    std::vector<std::string> got;
    fe::ObjectChunk chunk;
    errors::Error err;
    while (true) {
      // For "error after partial data" this returns true twice, with "ab" and "cd", and then the
      // DataLoss error. The chunks received before a failure are thus kept and compared too.
      errors::Result<bool> more = stream.Next(&chunk);
      if (!more.ok()) {
        err = more.error();
        break;
      }
      if (!*more) break;
      got.push_back(chunk.data());
    }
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
    if (again.ok()) EXPECT_FALSE(*again);
    if (!again.ok()) EXPECT_EQ(again.error().Message(), c.want_error);
    // The Next that met the end cleared the message, and the repeated one returned the stored
    // result without touching it. In the first case "cde" must therefore be gone.
    EXPECT_TRUE(chunk.data().empty());
  }
  // The request goes out as given: only sha256, field 1.
  std::vector<fakes::RecordedCall> calls = fake.Calls(path);
  ASSERT_EQ(calls.size(), cases.size());
  EXPECT_EQ(calls[0].RequestAs<fe::EnvironmentObjectId>().sha256(), "a1b2");
  // 0x0a is the tag of field 1 with a length-delimited value (1 * 8 + 2 = 10) and 0x04 is the
  // length of "a1b2". The literal is split because "\x04a1b2" in one piece would read the letters
  // and digits as part of the hex escape.
  EXPECT_EQ(calls[0].request->SerializeAsString(),
            "\x0a\x04"
            "a1b2");
}

TEST(StreamReaderTest, OwnsItsContextWhenGivenOne) {
  FakeFrontend fake;
  auto objects = fe::Objects::NewStub(fake.NewChannel());
  fake.Script(FakeFrontend::Path("Objects/GetObject"),
              Reply::Stream(std::vector{Chunk("xyz")}));
  auto context = std::make_unique<grpc::ClientContext>();
  // Metadata has to be added before the context is moved away and the call starts.
  context->AddMetadata("authorization", "token-1");
  std::optional<StreamReader<fe::ObjectChunk>> stream;
  // Emplacing moves the reader out of the temporary that OpenStream returned. The temporary is
  // left marked as finished, so its destructor does not cancel the call that the new reader now
  // holds.
  stream.emplace(OpenStream(*objects, &fe::Objects::Stub::GetObject,
                            std::move(context), Request("ff")));
  fe::ObjectChunk chunk;
  errors::Result<bool> first = stream->Next(&chunk);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(chunk.data(), "xyz");
  errors::Result<bool> end = stream->Next(&chunk);
  ASSERT_TRUE(end.ok()) << end.error().Message();
  EXPECT_FALSE(*end);
  EXPECT_EQ(fake.Calls()[0].MetadataValues("authorization"),
            std::vector<std::string>{"token-1"});
}

// A reader dropped before the end cancels the call instead of waiting for
// the rest of the stream.
TEST(StreamReaderTest, AbandonedStreamIsCancelled) {
  FakeFrontend fake;
  auto objects = fe::Objects::NewStub(fake.NewChannel());
  const std::string path = FakeFrontend::Path("Objects/GetObject");
  const auto gap = std::chrono::milliseconds(500);
  fake.Script(path, Reply::Stream(std::vector{Chunk("a"), Chunk("b"),
                                              Chunk("c"), Chunk("d")})
                        .WithDelay(gap));
  grpc::ClientContext context;
  std::chrono::steady_clock::time_point dropped;
  {
    auto stream = OpenStream(*objects, &fe::Objects::Stub::GetObject, context,
                             Request("ab"));
    fe::ObjectChunk chunk;
    errors::Result<bool> first = stream.Next(&chunk);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    ASSERT_TRUE(*first);
    // Taken as the last step of the block, so that the time measured below is that of the reader's
    // destructor, which cancels, drains and collects the status.
    dropped = std::chrono::steady_clock::now();
  }
  // The bound is 250 ms; a destructor that sat through even one 500 ms delay would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, gap / 2);
  fake.Stop();
  std::vector<fakes::RecordedCall> calls = fake.Calls(path);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].cancelled);
}

TEST(StreamReaderTest, NextAfterCancelReportsCanceled) {
  FakeFrontend fake;
  auto objects = fe::Objects::NewStub(fake.NewChannel());
  // The call may end before it reaches the server, so it is not scripted.
  fake.Handle(FakeFrontend::Path("Objects/GetObject"),
              [](const fakes::RecordedCall&) {
                return Reply::Stream(std::vector{Chunk("a"), Chunk("b")})
                    .WithDelay(std::chrono::milliseconds(300));
              });
  grpc::ClientContext context;
  auto stream = OpenStream(*objects, &fe::Objects::Stub::GetObject, context,
                           Request("ab"));
  // Cancelling before any Next makes Cancel itself drain the stream and store the final status.
  // Next then returns that stored status and reads nothing.
  stream.Cancel();
  stream.Cancel();  // once is enough; again does nothing
  fe::ObjectChunk chunk;
  errors::Result<bool> got = stream.Next(&chunk);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(Code(got.error()), grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace kelto::rpc
