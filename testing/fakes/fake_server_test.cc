/*
 * Runs a real in-process server and real gRPC stubs against each other to pin down how the fake
 * listens, answers and records. Most tests follow one path: script replies or set a handler for a
 * method path, call that method through a stub on `NewChannel`, then compare what the client got
 * with what `Calls` or `Problems` holds. Each test has its own fake, so no script or record
 * carries over between them, and whatever `Problems` still lists when a fake is destroyed fails
 * the test.
 */
#include "testing/fakes/fake_server.h"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/tag.pb.h"
#include "plinthwork/frontend/api/objects.grpc.pb.h"
#include "plinthwork/frontend/api/query.grpc.pb.h"
#include "plinthwork/frontend/api/tags.grpc.pb.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/fakes/fake_tags.h"

namespace kelto::fakes {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;

// Builds a one-rule page; an empty `next` marks the last page and ends the client's loop.
fe::QueryYaraRulesResponse Page(std::string rule, std::string next) {
  fe::QueryYaraRulesResponse page;
  page.add_rules()->mutable_rule_id()->set_name(std::move(rule));
  page.set_next_page_token(std::move(next));
  return page;
}

TEST(FakeServerTest, ListensOnLoopback) {
  FakeFrontend fake;
  // `rfind` with position 0 can only match at the start, so this is a prefix check that leaves the
  // port open.
  EXPECT_EQ(fake.address().rfind("127.0.0.1:", 0), 0u) << fake.address();
  // Port 0 only asks the system to choose, so the address must carry the port actually bound.
  EXPECT_NE(fake.address(), "127.0.0.1:0");
}

// On a local socket the fake answers through the address it gives, and
// records the call like any other.
TEST(FakeServerTest, ListensOnLocalSocket) {
  // The process id keeps test processes that run at the same time on separate sockets.
  const std::string socket =
      ::testing::TempDir() + "fake-" + std::to_string(getpid()) + ".sock";
  std::remove(socket.c_str());
  {
    // The inner block destroys the server, and so stops it, before the socket path is removed
    // below. A plain `FakeServer` needs its services added before `Start`.
    FakeServer fake;
    fake.AddService<FakeTags>();
    ASSERT_TRUE(fake.Start({}, socket).ok());
    EXPECT_EQ(fake.address(), "unix:" + socket);
    const std::string path = FakeFrontend::Path("Tags/CreateTag");
    fake.Script(path, Reply::Ok(orrindale::api::Tag()));
    auto tags = fe::Tags::NewStub(fake.NewChannel());
    orrindale::api::Tag got;
    grpc::ClientContext context;
    grpc::Status status =
        tags->CreateTag(&context, fe::CreateTagRequest(), &got);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(fake.Calls(path).size(), 1u);
  }
  std::remove(socket.c_str());
}

// Scripted replies answer in order; the requests record the page tokens
// that the client sent.
TEST(FakeServerTest, RepliesInScriptedOrder) {
  FakeFrontend fake;
  const std::string path = FakeFrontend::Path("Query/QueryYaraRules");
  fake.Script(path, Reply::Ok(Page("r1", "t2")));
  fake.Script(path, Reply::Ok(Page("r2", "")));
  auto query = fe::Query::NewStub(fake.NewChannel());

  std::vector<std::string> names;
  std::string token;
  // The first round sends an empty token and gets "t2"; the second sends "t2" and gets "", which
  // ends the loop after two calls.
  do {
    fe::QueryYaraRulesRequest req;
    req.mutable_filter()->set_page_token(token);
    fe::QueryYaraRulesResponse resp;
    grpc::ClientContext context;
    grpc::Status status = query->QueryYaraRules(&context, req, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    for (const auto& rule : resp.rules()) {
      names.push_back(rule.rule_id().name());
    }
    token = resp.next_page_token();
  } while (!token.empty());

  EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2"}));
  std::vector<RecordedCall> calls = fake.Calls(path);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(
      calls[0].RequestAs<fe::QueryYaraRulesRequest>().filter().page_token(),
      "");
  EXPECT_EQ(
      calls[1].RequestAs<fe::QueryYaraRulesRequest>().filter().page_token(),
      "t2");
  // Empty only if both scripted pages were used and no call went without a reply.
  EXPECT_TRUE(fake.Problems().empty());
}

TEST(FakeServerTest, HandlerAnswersAfterTheScript) {
  FakeFrontend fake;
  const std::string path = FakeFrontend::Path("Tags/CreateTag");
  fake.Script(path,
              Reply::Error(grpc::StatusCode::ALREADY_EXISTS, "tag exists"));
  // The handler is set before any call is made, yet the scripted error still goes first: call 1
  // gets ALREADY_EXISTS, and calls 2 and 3 reach the handler, which turns the value "v" into the
  // name "made-v".
  fake.Handle(path, [](const RecordedCall& call) {
    orrindale::api::Tag tag = call.RequestAs<fe::CreateTagRequest>().tag();
    tag.set_name("made-" + tag.value());
    return Reply::Ok(tag);
  });
  auto tags = fe::Tags::NewStub(fake.NewChannel());

  fe::CreateTagRequest req;
  req.mutable_tag()->set_value("v");
  orrindale::api::Tag got;
  grpc::ClientContext first_context;
  grpc::Status first = tags->CreateTag(&first_context, req, &got);
  EXPECT_EQ(first.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(first.error_message(), "tag exists");
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext context;
    grpc::Status status = tags->CreateTag(&context, req, &got);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(got.name(), "made-v");
  }
  EXPECT_EQ(fake.Calls(path).size(), 3u);
}

TEST(FakeServerTest, ReportsUnusedRepliesAndUnansweredCalls) {
  FakeFrontend fake;
  // The reply is queued for QueryTags but the client calls DeleteTag, so one mismatch yields both
  // kinds of problem.
  fake.Script(FakeFrontend::Path("Tags/QueryTags"),
              Reply::Ok(fe::QueryTagsResponse()));
  auto tags = fe::Tags::NewStub(fake.NewChannel());
  google::protobuf::Empty empty;
  grpc::ClientContext context;
  grpc::Status status =
      tags->DeleteTag(&context, fe::DeleteTagRequest(), &empty);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(),
            "fake: no reply scripted for "
            "/orrindale.plinthwork.frontend.api.Tags/DeleteTag");

  // The comparison is exact, order included: unused replies come before unanswered calls.
  EXPECT_EQ(fake.Problems(),
            (std::vector<std::string>{
                "fake: 1 scripted replies for "
                "/orrindale.plinthwork.frontend.api.Tags/QueryTags were never "
                "used",
                "fake: a call of /orrindale.plinthwork.frontend.api.Tags/"
                "DeleteTag found no scripted reply"}));
  // Both problems are intended here.
  fake.ClearScript();
  EXPECT_TRUE(fake.Problems().empty());
}

// What the fake records of a stream's end: how many messages went out and
// whether the client gave up first, once the fake is done with the call.
TEST(FakeServerTest, RecordsHowEachStreamEnded) {
  using std::chrono::milliseconds;
  std::vector<fe::ObjectChunk> chunks(3);
  for (fe::ObjectChunk& chunk : chunks) chunk.set_data("x");
  struct Case {
    std::string name;
    std::vector<milliseconds> pauses;
    size_t read;  // messages the client reads before it gives up
    size_t want_sent;
    bool want_cancelled;
  };
  // There are three chunks, so `pauses[2]` holds back the last chunk (two sent) and `pauses[3]`
  // holds back the status (three sent). The first case asks for a fourth read, which returns false
  // at the end of the stream, so its later cancel comes after the fake has finished.
  const Case cases[] = {
      {"read to the end", {}, 4, 3, false},
      {"given up in a pause before a message",
       {milliseconds(0), milliseconds(0), std::chrono::minutes(1)},
       2,
       2,
       true},
      {"given up in a pause before the status",
       {milliseconds(0), milliseconds(0), milliseconds(0),
        std::chrono::minutes(1)},
       3,
       3,
       true},
  };
  // One fake serves all the cases, so its calls pile up and `calls[i]` belongs to case i.
  FakeFrontend fake;
  const std::string path = FakeFrontend::Path("Objects/GetObject");
  auto objects = fe::Objects::NewStub(fake.NewChannel());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    fake.Script(path, Reply::Stream(chunks).WithPauses(c.pauses));
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<fe::ObjectChunk>> reader =
        objects->GetObject(&context, fe::EnvironmentObjectId());
    fe::ObjectChunk chunk;
    // The count is tested before `Read`; one read more would block in the one-minute pause instead
    // of giving up during it.
    for (size_t n = 0; n < c.read && reader->Read(&chunk); ++n) {
    }
    context.TryCancel();
    reader->Finish();
    // The limit is shorter than the one-minute pause, so a fake that slept through the pause
    // despite the cancel would not have ended in time.
    std::vector<RecordedCall> calls =
        fake.AwaitEnded(path, i + 1, std::chrono::seconds(20));
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_TRUE(calls[i].ended);
    EXPECT_EQ(calls[i].sent, c.want_sent);
    EXPECT_EQ(calls[i].cancelled, c.want_cancelled);
  }
}

}  // namespace
}  // namespace kelto::fakes
