#include "rpc/call.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/rule.pb.h"
#include "api/tag.pb.h"
#include "api/utf8_check.h"
#include "plinthwork/frontend/api/objects.grpc.pb.h"
#include "plinthwork/frontend/api/query.grpc.pb.h"
#include "plinthwork/frontend/api/rules.grpc.pb.h"
#include "plinthwork/frontend/api/tags.grpc.pb.h"
#include "rpc/channel_args.h"
#include "rpc/status_error.h"
#include "rpc/stream_reader.h"
#include "testing/closed_port.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/library_timers.h"
#include "testing/no_threads.h"
#include "testing/rawh2/raw_h2_server.h"
#include "testing/run_binary.h"

namespace kelto::rpc {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
namespace core = ::orrindale::api;
using fakes::FakeFrontend;
using fakes::Reply;

// The commands fill the deprecated string environment fields.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
fe::CreateRuleRequest CreateRuleRequest() {
  fe::CreateRuleRequest req;
  req.set_environment_id("e1");
  req.set_rule_definition("rule r { condition: true }");
  req.set_status(core::STATUS_ACTIVE);
  return req;
}
fe::DeleteRuleRequest DeleteRuleRequest() {
  fe::DeleteRuleRequest req;
  req.set_rule_name("r");
  req.set_environment_id("e1");
  req.set_delete_version(3);
  return req;
}
fe::QueryYaraRulesRequest QueryYaraRulesRequest() {
  fe::QueryYaraRulesRequest req;
  req.mutable_filter()->add_environment_id("e1");
  return req;
}
#pragma GCC diagnostic pop

void AddAuthMetadata(CallContext& context) {
  context.AddMetadata("authorization", "token-1");
  context.AddMetadata("organization-id", "o1");
}

// Each client against the fake: the request arrives as sent, with the
// caller's metadata, on the method's path; the reply comes back whole.
TEST(CallTest, ClientsCallTheirMethods) {
  FakeFrontend fake;
  auto channel = fake.NewChannel();

  core::Tag tag;
  tag.set_name("t1");
  tag.set_value("v");
  fe::CreateTagRequest create_tag;
  *create_tag.mutable_tag() = tag;
  fe::DeleteTagRequest delete_tag;
  delete_tag.set_name("t1");
  core::Rule rule;
  rule.mutable_rule_id()->set_name("r");
  fe::QueryYaraRulesResponse rules_page;
  *rules_page.add_rules() = rule;
  rules_page.set_next_page_token("p2");
  fe::CreateDetonationRequest create_detonation;
  create_detonation.mutable_detonation()->mutable_object_id()->set_sha256(
      std::string(64, 'a'));
  core::Detonation detonation;
  detonation.set_sha256(std::string(64, 'a'));
  fe::GetDetonationRequest get_detonation;
  get_detonation.mutable_object_id()->set_md5(std::string(32, 'b'));

  struct Case {
    std::string path;
    const google::protobuf::Message& request;
    const google::protobuf::Message& reply;
    // Makes the call and returns the serialized reply.
    std::function<errors::Result<std::string>(CallContext&)> call;
  };
  auto serialized = [](const auto& result) -> errors::Result<std::string> {
    if (!result.ok()) return result.error();
    return result->SerializeAsString();
  };
  google::protobuf::Empty empty;
  fe::CreateRuleRequest create_rule = CreateRuleRequest();
  fe::DeleteRuleRequest delete_rule = DeleteRuleRequest();
  fe::QueryYaraRulesRequest query_rules = QueryYaraRulesRequest();
  const std::vector<Case> cases = {
      {"Tags/CreateTag", create_tag, tag,
       [&](CallContext& c) {
         return serialized(Call(*channel, KELTO_RPC_METHOD(fe::Tags, CreateTag),
                                c, create_tag));
       }},
      {"Tags/DeleteTag", delete_tag, empty,
       [&](CallContext& c) {
         return serialized(Call(*channel, KELTO_RPC_METHOD(fe::Tags, DeleteTag),
                                c, delete_tag));
       }},
      {"Rules/CreateRule", create_rule, rule,
       [&](CallContext& c) {
         return serialized(Call(*channel,
                                KELTO_RPC_METHOD(fe::Rules, CreateRule), c,
                                create_rule));
       }},
      {"Rules/DeleteRule", delete_rule, empty,
       [&](CallContext& c) {
         return serialized(Call(*channel,
                                KELTO_RPC_METHOD(fe::Rules, DeleteRule), c,
                                delete_rule));
       }},
      {"Query/QueryYaraRules", query_rules, rules_page,
       [&](CallContext& c) {
         return serialized(Call(*channel,
                                KELTO_RPC_METHOD(fe::Query, QueryYaraRules), c,
                                query_rules));
       }},
      {"Objects/CreateDetonation", create_detonation, detonation,
       [&](CallContext& c) {
         return serialized(Call(*channel,
                                KELTO_RPC_METHOD(fe::Objects, CreateDetonation),
                                c, create_detonation));
       }},
      {"Objects/GetDetonation", get_detonation, detonation,
       [&](CallContext& c) {
         return serialized(Call(*channel,
                                KELTO_RPC_METHOD(fe::Objects, GetDetonation), c,
                                get_detonation));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = FakeFrontend::Path(c.path);
    fake.Script(path, Reply::Ok(c.reply));
    CallContext context;
    AddAuthMetadata(context);
    errors::Result<std::string> got = c.call(context);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.reply.SerializeAsString());

    std::vector<fakes::RecordedCall> calls = fake.Calls(path);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request->GetDescriptor(), c.request.GetDescriptor());
    EXPECT_EQ(calls[0].request->SerializeAsString(),
              c.request.SerializeAsString());
    EXPECT_EQ(calls[0].MetadataValues("authorization"),
              std::vector<std::string>{"token-1"});
    EXPECT_EQ(calls[0].MetadataValues("organization-id"),
              std::vector<std::string>{"o1"});
    EXPECT_TRUE(calls[0].MetadataValues("user-id").empty());
  }
  EXPECT_EQ(fake.Calls().size(), cases.size());
}

TEST(CallTest, ErrorStatusGivesNoReplyAndTheStatus) {
  FakeFrontend fake;
  auto channel = fake.NewChannel();
  fake.Script(FakeFrontend::Path("Rules/DeleteRule"),
              Reply::Error(grpc::StatusCode::NOT_FOUND, "rule r not found"));

  CallContext context;
  errors::Result<google::protobuf::Empty> got =
      Call(*channel, KELTO_RPC_METHOD(fe::Rules, DeleteRule), context,
           DeleteRuleRequest());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "rpc error: code = NotFound desc = rule r not found");
  EXPECT_EQ(Code(got.error()), grpc::StatusCode::NOT_FOUND);
  const StatusError* status = errors::As<StatusError>(got.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->description(), "rule r not found");
}

// A request whose text is not UTF-8 fails before anything is sent, naming
// the field, however deep the field lies.
TEST(CallTest, RequestWithInvalidUtf8IsNotSent) {
  FakeFrontend fake;
  auto channel = fake.NewChannel();

  fe::DeleteRuleRequest delete_rule = DeleteRuleRequest();
  delete_rule.set_rule_name("r\xff");
  fe::QueryYaraRulesRequest query_rules = QueryYaraRulesRequest();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  query_rules.mutable_filter()->add_environment_id("e\xc3\x28");
#pragma GCC diagnostic pop
  fe::CreateTagRequest create_tag;
  create_tag.mutable_tag()->set_value("ok");
  create_tag.mutable_tag()
      ->mutable_entity_id()
      ->mutable_object_id()
      ->set_sha256(std::string(63, 'a') + "\xff");

  struct Case {
    std::string field;
    std::function<errors::Error(CallContext&)> call;
  };
  auto error_of = [](const auto& result) { return result.error(); };
  const std::vector<Case> cases = {
      {"orrindale.plinthwork.frontend.api.DeleteRuleRequest.rule_name",
       [&](CallContext& c) {
         return error_of(Call(*channel, KELTO_RPC_METHOD(fe::Rules, DeleteRule),
                              c, delete_rule));
       }},
      {"orrindale.plinthwork.frontend.api.QueryFilter.environment_id",
       [&](CallContext& c) {
         return error_of(Call(*channel,
                              KELTO_RPC_METHOD(fe::Query, QueryYaraRules), c,
                              query_rules));
       }},
      {"orrindale.api.ObjectId.sha256",
       [&](CallContext& c) {
         return error_of(Call(*channel, KELTO_RPC_METHOD(fe::Tags, CreateTag),
                              c, create_tag));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    CallContext context;
    errors::Error err = c.call(context);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), "encoding the request: proto: field " + c.field +
                                 " contains invalid UTF-8");
    EXPECT_TRUE(errors::Is(err, api::ErrInvalidUtf8));
  }
  EXPECT_TRUE(fake.Calls().empty());
}

// A reply that cannot be decoded because a text in it is not UTF-8 says so,
// naming the field, instead of reporting a reply that never came.
TEST(CallTest, ReplyWithInvalidUtf8SaysSo) {
  FakeFrontend fake;
  auto channel = fake.NewChannel();

  core::Rule bad_rule;
  bad_rule.mutable_rule_id()->set_name("r\xff");
  fe::QueryYaraRulesResponse page;
  page.add_rules()->mutable_rule_id()->set_name("fine");
  *page.add_rules() = bad_rule;

  struct Case {
    std::string path;
    const google::protobuf::Message& reply;
    std::function<errors::Error(CallContext&)> call;
  };
  auto error_of = [](const auto& result) { return result.error(); };
  const std::vector<Case> cases = {
      {"Rules/CreateRule", bad_rule,
       [&](CallContext& c) {
         return error_of(Call(*channel, KELTO_RPC_METHOD(fe::Rules, CreateRule),
                              c, CreateRuleRequest()));
       }},
      {"Query/QueryYaraRules", page,
       [&](CallContext& c) {
         return error_of(Call(*channel,
                              KELTO_RPC_METHOD(fe::Query, QueryYaraRules), c,
                              QueryYaraRulesRequest()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fake.Script(FakeFrontend::Path(c.path), Reply::Ok(c.reply));
    CallContext context;
    errors::Error err = c.call(context);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(),
              "decoding the reply: proto: field orrindale.api.RuleId.name "
              "contains invalid UTF-8");
    EXPECT_TRUE(errors::Is(err, api::ErrInvalidUtf8));
  }
}

// Over a connection of the program's, a reply that comes compressed is
// refused, whatever the receive limit, and one that does not is read as
// ever; the same holds for a stream's messages.
TEST(CallTest, CompressedRepliesAreRefused) {
  FakeFrontend fake;
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      fake.address(), grpc::InsecureChannelCredentials(),
      ChannelArgs(/*max_receive_message_size=*/-1));
  fe::QueryYaraRulesResponse zeros;
  zeros.add_rules()->set_definition(std::string(16 << 20, '0'));
  const std::string kRefused =
      "rpc error: code = Unimplemented desc = Compression algorithm 'gzip' "
      "is disabled.";
  const std::string rules_path = FakeFrontend::Path("Query/QueryYaraRules");
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    Reply reply = Reply::Ok(zeros);
    if (compressed) reply = std::move(reply).Compressed();
    fake.Script(rules_path, std::move(reply));
    CallContext context;
    errors::Result<fe::QueryYaraRulesResponse> got =
        Call(*channel, KELTO_RPC_METHOD(fe::Query, QueryYaraRules), context,
             QueryYaraRulesRequest());
    if (compressed) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), kRefused);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->rules(0).definition().size(), size_t{16} << 20);
    }
  }

  fe::ObjectChunk chunk;
  chunk.set_data(std::string(16 << 20, '0'));
  fake.Script(FakeFrontend::Path("Objects/GetObject"),
              Reply::Stream(std::vector{chunk}).Compressed());
  CallContext context;
  fe::EnvironmentObjectId request;
  request.set_sha256("ab");
  auto stream = OpenStream(*channel, KELTO_RPC_METHOD(fe::Objects, GetObject),
                           context, request);
  errors::Result<bool> first = stream.Next(&chunk);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), kRefused);
}

// The call ends at its deadline, before the reply is due.
TEST(CallTest, DeadlineEndsASlowCall) {
  FakeFrontend fake;
  auto channel = fake.NewChannel();
  const auto reply_delay = std::chrono::seconds(20);
  // On a slow machine the deadline may pass before the call reaches the
  // server, so it is not scripted.
  fake.Handle(FakeFrontend::Path("Tags/CreateTag"),
              [&](const fakes::RecordedCall&) {
                return Reply::Ok(core::Tag()).WithDelay(reply_delay);
              });

  CallContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  errors::Result<core::Tag> got =
      Call(*channel, KELTO_RPC_METHOD(fe::Tags, CreateTag), context,
           fe::CreateTagRequest());
  EXPECT_LT(std::chrono::steady_clock::now() - start, reply_delay);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(Code(got.error()), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(got.error().Message().rfind(
                "rpc error: code = DeadlineExceeded desc = ", 0),
            0u)
      << got.error().Message();
}

TEST(CallTest, CallWithoutDeadlineGetsTheLimit) {
  FakeFrontend fake;
  auto channel = fake.NewChannel();
  fake.Script(FakeFrontend::Path("Tags/CreateTag"), Reply::Ok(core::Tag()));
  CallContext context;
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(Call(*channel, KELTO_RPC_METHOD(fe::Tags, CreateTag), context,
                   fe::CreateTagRequest())
                  .ok());
  EXPECT_GE(context.deadline(), before + kUnaryCallLimit);
  EXPECT_LE(context.deadline(), std::chrono::system_clock::now() +
                                    kUnaryCallLimit + std::chrono::seconds(1));
}

TEST(CallTest, CancelledContextFailsWithCanceled) {
  FakeFrontend fake;
  auto channel = fake.NewChannel();
  // The call may never reach the server, so it is not scripted.
  fake.Handle(FakeFrontend::Path("Tags/DeleteTag"),
              [](const fakes::RecordedCall&) {
                return Reply::Ok(google::protobuf::Empty());
              });

  CallContext context;
  context.TryCancel();
  errors::Result<google::protobuf::Empty> got =
      Call(*channel, KELTO_RPC_METHOD(fe::Tags, DeleteTag), context,
           fe::DeleteTagRequest());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(Code(got.error()), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(
      got.error().Message().rfind("rpc error: code = Canceled desc = ", 0), 0u)
      << got.error().Message();
}

// The time that a request's grpc-timeout header gives, or none when it
// gives none.
std::optional<std::chrono::nanoseconds> Timeout(
    const std::optional<std::string>& header) {
  if (!header || header->size() < 2) return std::nullopt;
  const int64_t n = std::stoll(header->substr(0, header->size() - 1));
  switch (header->back()) {
    case 'H':
      return std::chrono::hours(n);
    case 'M':
      return std::chrono::minutes(n);
    case 'S':
      return std::chrono::seconds(n);
    case 'm':
      return std::chrono::milliseconds(n);
    case 'u':
      return std::chrono::microseconds(n);
    case 'n':
      return std::chrono::nanoseconds(n);
  }
  return std::nullopt;
}

// A call goes out again only while the server never took it: at once and
// until it gets onto a connection (within `kMaxSends`) while its headers
// were never written, once more when a transport refused it, never once
// reply headers or a message came; unary calls and streams alike, small
// requests and those larger than the stream's window alike. Every attempt
// carries the call's metadata and counts against the one deadline that the
// caller set; a drained connection takes nothing.
TEST(CallTest, OnlyCallsTheServerNeverTookGoOutAgain) {
  const rawh2::Headers headers = {{":status", "200"},
                                  {"content-type", "application/grpc"}};
  const rawh2::Headers status_ok = {{"grpc-status", "0"}};
  const std::string goaway =
      "rpc error: code = Unavailable desc = GOAWAY received";
  const std::string refused =
      "rpc error: code = Unavailable desc = Received RST_STREAM with error "
      "code 7";
  auto drained = [&](int connections) {
    rawh2::RawH2Server::Reply reply{headers, rawh2::GrpcFrame(""), status_ok};
    reply.drain_connections = connections;
    return reply;
  };
  // Refused at its headers every time, before the server gave back any of
  // the stream's window.
  auto at_headers = [&](rawh2::First first) {
    rawh2::RawH2Server::Reply reply{headers, rawh2::GrpcFrame(""), status_ok,
                                    first, 1000};
    reply.at_headers = true;
    return reply;
  };
  // A request larger than the stream's window: its writing never ends
  // while the server gives none back.
  constexpr size_t kLarge = 110 * 1024;
  struct Row {
    std::string name;
    rawh2::RawH2Server::Reply reply;
    std::vector<std::string> want_got;  // what each request that came got
    int want_drained;                   // connections drained
    std::string want_error;             // empty: the call goes through
    size_t request_size = 0;
    // Connections opened in all, when it matters.
    std::optional<size_t> want_connections = std::nullopt;
  };
  const Row rows[] = {
      {"GOAWAY above the stream, then the reply",
       {headers, rawh2::GrpcFrame(""), status_ok, rawh2::First::kGoAwayUntaken},
       {"goaway-untaken", "answer"},
       0,
       ""},
      {"REFUSED_STREAM, then the reply",
       {headers, rawh2::GrpcFrame(""), status_ok, rawh2::First::kRefuse},
       {"refuse", "answer"},
       0,
       ""},
      {"REFUSED_STREAM every time",
       {headers, rawh2::GrpcFrame(""), status_ok, rawh2::First::kRefuse, 3},
       {"refuse", "refuse"},
       0,
       refused},
      {"a large request refused at its headers every time",
       at_headers(rawh2::First::kRefuse),
       {"refuse", "refuse"},
       0,
       refused,
       kLarge},
      {"a large request's connection drained at its headers every time",
       at_headers(rawh2::First::kGoAwayUntaken),
       {"goaway-untaken", "goaway-untaken"},
       0,
       goaway,
       kLarge,
       2},
      {"drained as they open twice, then taken", drained(2), {"answer"}, 2, ""},
      {"drained as they open three times, then taken",
       drained(3),
       {"answer"},
       3,
       ""},
      {"drained as they open twenty times, then taken",
       drained(20),
       {"answer"},
       20,
       ""},
      {"drained as they open at all sends but the last, then taken",
       drained(kMaxSends - 1),
       {"answer"},
       kMaxSends - 1,
       ""},
      // A connection that the library opens after the last send is not
      // drained, and takes no call.
      {"drained as they open at every send",
       drained(kMaxSends),
       {},
       kMaxSends,
       goaway},
      {"the server's own status alone, in GOAWAY's words",
       {{{":status", "200"},
         {"content-type", "application/grpc"},
         {"grpc-status", "14"},
         {"grpc-message", "GOAWAY received"}},
        "",
        std::nullopt},
       {"answer"},
       0,
       goaway},
      {"headers, then REFUSED_STREAM",
       {headers, rawh2::GrpcFrame(""), status_ok,
        rawh2::First::kHeadersThenRefuse, 3},
       {"headers-refuse"},
       0,
       refused},
      {"headers, then the server's status in GOAWAY's words",
       {headers, "",
        rawh2::Headers{{"grpc-status", "14"},
                       {"grpc-message", "GOAWAY received"}}},
       {"answer"},
       0,
       goaway},
      {"a message, then the status in GOAWAY's words",
       {headers, rawh2::GrpcFrame(""),
        rawh2::Headers{{"grpc-status", "14"},
                       {"grpc-message", "GOAWAY received"}}},
       {"answer"},
       0,
       goaway},
  };
  // The caller's deadline, far shorter than the limit of a unary call
  // without one.
  const auto kDeadline = std::chrono::seconds(30);
  ASSERT_LT(kDeadline, kUnaryCallLimit);
  const struct {
    std::string name;
    std::function<errors::Error(grpc::ChannelInterface&, CallContext&,
                                size_t request_size)>
        call;
  } kinds[] = {
      {"unary",
       [](grpc::ChannelInterface& channel, CallContext& context, size_t size) {
         fe::DeleteTagRequest request;
         request.set_name(std::string(size, 't'));
         errors::Result<google::protobuf::Empty> got = Call(
             channel, KELTO_RPC_METHOD(fe::Tags, DeleteTag), context, request);
         return got.ok() ? errors::OK() : got.error();
       }},
      {"stream",
       [](grpc::ChannelInterface& channel, CallContext& context, size_t size) {
         fe::EnvironmentObjectId request;
         request.set_sha256(std::string(size, 'a'));
         auto stream =
             OpenStream(channel, KELTO_RPC_METHOD(fe::Objects, GetObject),
                        context, request);
         fe::ObjectChunk chunk;
         while (true) {
           errors::Result<bool> more = stream.Next(&chunk);
           if (!more.ok()) return more.error();
           if (!*more) return errors::OK();
         }
       }},
  };
  for (const Row& row : rows) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(row.name + ", " + kind.name);
      errors::Result<std::unique_ptr<rawh2::RawH2Server>> server =
          rawh2::RawH2Server::Start(row.reply);
      ASSERT_TRUE(server.ok()) << server.error().Message();
      grpc::ChannelArguments args = ChannelArgs();
      args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
      std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
          (*server)->address(), grpc::InsecureChannelCredentials(), args);
      CallContext context;
      AddAuthMetadata(context);
      context.set_deadline(std::chrono::system_clock::now() + kDeadline);
      errors::Error err = kind.call(*channel, context, row.request_size);
      // A call that ran into its deadline waited on something that never
      // came: the rows after it would each wait as long.
      ASSERT_NE(Code(err), grpc::StatusCode::DEADLINE_EXCEEDED)
          << err.Message();
      EXPECT_EQ(err.ok() ? "" : err.Message(), row.want_error);
      std::vector<std::string> got;
      for (const rawh2::RawH2Server::Request& request : (*server)->Requests()) {
        got.push_back(request.got);
        EXPECT_EQ(request.Header("authorization"), "token-1");
        EXPECT_EQ(request.Header("organization-id"), "o1");
        std::optional<std::chrono::nanoseconds> timeout =
            Timeout(request.Header("grpc-timeout"));
        ASSERT_TRUE(timeout.has_value());
        EXPECT_GT(*timeout, std::chrono::nanoseconds(0));
        EXPECT_LE(*timeout, kDeadline);
      }
      EXPECT_EQ(got, row.want_got);
      const std::vector<std::string> connections = (*server)->Connections();
      EXPECT_EQ(std::count(connections.begin(), connections.end(), "drained"),
                row.want_drained);
      if (row.want_connections) {
        EXPECT_EQ(connections.size(), *row.want_connections);
      }
    }
  }
}

// Where the library's threads never started, nothing of the library ends a
// call at its deadline: the caller's own wait on it does, a grace later,
// and reports it by name, a unary call and a stream alike. The attempt is
// cancelled and given up; what the library may still touch stays, and the
// process goes on. The row runs in a process of its own, where no thread
// can start.
TEST(CallTest, TheWaitOnALibraryWithoutItsThreadsEndsAfterTheDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A wait without a bound fails here, rather than at the suite's
        // limit.
        ::alarm(60);
        if (!testutil::StartNoMoreThreads()) _exit(2);
        testutil::ClosedPort closed;
        std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
            closed.address(), grpc::InsecureChannelCredentials(),
            ChannelArgs());
        const std::string want = fmt::format(
            "rpc error: code = DeadlineExceeded desc = the gRPC library did "
            "not end the call within {} of its deadline",
            kLibraryGrace);
        bool all = true;
        for (int i = 0; i < 2; ++i) {
          CallContext unary;
          unary.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::milliseconds(200));
          errors::Result<google::protobuf::Empty> got =
              Call(*channel, KELTO_RPC_METHOD(fe::Tags, DeleteTag), unary,
                   fe::DeleteTagRequest());
          const std::string unary_error =
              got.ok() ? "through" : got.error().Message();
          CallContext streamed;
          streamed.set_deadline(std::chrono::system_clock::now() +
                                std::chrono::milliseconds(200));
          auto stream =
              OpenStream(*channel, KELTO_RPC_METHOD(fe::Objects, GetObject),
                         streamed, fe::EnvironmentObjectId());
          fe::ObjectChunk chunk;
          errors::Result<bool> next = stream.Next(&chunk);
          const std::string stream_error =
              next.ok() ? "a message" : next.error().Message();
          std::fprintf(stderr, "unary: %s\nstream: %s\n", unary_error.c_str(),
                       stream_error.c_str());
          all = all && unary_error == want && stream_error == want &&
                !stream.Started();
        }
        _exit(all ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A server that answers a call with its reply's headers, then nothing.
rawh2::RawH2Server::Reply SilentAfterHeaders() {
  rawh2::RawH2Server::Reply silent{
      {{":status", "200"}, {"content-type", "application/grpc"}},
      "",
      std::nullopt};
  silent.silence = true;
  return silent;
}

constexpr std::chrono::milliseconds kGiveUpDeadline(200);
// The grace that a library that ends no call gets past a deadline: long
// enough that a working library under load always ends the call itself
// first, short beside a call's deadline.
constexpr std::chrono::seconds kPromisedGrace(2);

// Makes one call of `kind` ("unary" or "stream") with a short deadline
// against a silent server, with the library's timers stopped once it is
// connected, and ends the process with status 0 when the call ended as it
// must: given up by name, no sooner than the deadline and the grace, and
// the server told by one reset (CANCEL). What it found goes to standard
// error.
[[noreturn]] void GiveUpAndReport(const std::string& kind) {
  // A wait without a bound fails here, rather than at the suite's limit.
  ::alarm(60);
  auto server = rawh2::RawH2Server::Start(SilentAfterHeaders());
  if (!server.ok()) _exit(2);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      (*server)->address(), grpc::InsecureChannelCredentials(), ChannelArgs());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() +
                                 std::chrono::seconds(20))) {
    _exit(3);
  }
  testutil::StopLibraryTimers();
  CallContext context;
  const auto start = std::chrono::steady_clock::now();
  context.set_deadline(std::chrono::system_clock::now() + kGiveUpDeadline);
  std::string error;
  if (kind == "unary") {
    errors::Result<google::protobuf::Empty> got =
        Call(*channel, KELTO_RPC_METHOD(fe::Tags, DeleteTag), context,
             fe::DeleteTagRequest());
    error = got.ok() ? "through" : got.error().Message();
  } else {
    auto stream = OpenStream(*channel, KELTO_RPC_METHOD(fe::Objects, GetObject),
                             context, fe::EnvironmentObjectId());
    fe::ObjectChunk chunk;
    errors::Result<bool> next = stream.Next(&chunk);
    error = next.ok() ? "a message" : next.error().Message();
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  // The reset goes out as the call is cancelled; the server logs it as it
  // comes.
  std::vector<int> resets;
  for (int i = 0; i < 200 && resets.empty(); ++i) {
    ::usleep(50 * 1000);
    resets = (*server)->Resets();
  }
  std::string got =
      fmt::format("{}\nwaited at least the deadline and the grace: {}\n", error,
                  waited >= kGiveUpDeadline + kPromisedGrace);
  for (int code : resets) got += fmt::format("reset {}\n", code);
  const std::string want = fmt::format(
      "rpc error: code = DeadlineExceeded desc = the gRPC library did not end "
      "the call within {} of its deadline\n"
      "waited at least the deadline and the grace: true\n"
      "reset 8\n",
      kPromisedGrace);
  std::fprintf(stderr, "got:\n%swant:\n%s", got.c_str(), want.c_str());
  _exit(got == want ? 0 : 1);
}

// Where the library ends no call at its deadline (its timer threads
// stopped) but its connection works, the caller gives a call up at its
// deadline and the grace, no sooner, and cancels it: the server is told,
// by a reset of the stream, rather than left with a call that nobody
// waits for. A unary call and a stream alike, each in a process of its
// own.
TEST(CallTest, AGivenUpCallIsCancelledAtItsDeadlineAndTheGrace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(GiveUpAndReport("unary"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(GiveUpAndReport("stream"), ::testing::ExitedWithCode(0), "");
}

// Where the library runs, it ends a call at its deadline itself, in its
// own words, well within the grace: the caller's give-up is only for a
// library that cannot.
TEST(CallTest, TheLibraryEndsACallAtItsDeadlineWithinTheGrace) {
  errors::Result<std::unique_ptr<rawh2::RawH2Server>> server =
      rawh2::RawH2Server::Start(SilentAfterHeaders());
  ASSERT_TRUE(server.ok()) << server.error().Message();
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      (*server)->address(), grpc::InsecureChannelCredentials(), ChannelArgs());
  for (int i = 0; i < 3; ++i) {
    CallContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::milliseconds(200));
    errors::Result<google::protobuf::Empty> got =
        Call(*channel, KELTO_RPC_METHOD(fe::Tags, DeleteTag), context,
             fe::DeleteTagRequest());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(),
              "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  }
}

// A context serves one call: a second call under it fails at once and
// sends nothing, rather than starting with the first call's sends spent.
TEST(CallTest, AContextServesOneCall) {
  FakeFrontend fake;
  auto channel = fake.NewChannel();
  const std::string path = FakeFrontend::Path("Tags/DeleteTag");
  fake.Handle(path, [](const fakes::RecordedCall&) {
    return Reply::Ok(google::protobuf::Empty());
  });
  const std::string want =
      "rpc error: code = FailedPrecondition desc = a call context serves one "
      "call only";
  CallContext context;
  ASSERT_TRUE(Call(*channel, KELTO_RPC_METHOD(fe::Tags, DeleteTag), context,
                   fe::DeleteTagRequest())
                  .ok());
  errors::Result<google::protobuf::Empty> again =
      Call(*channel, KELTO_RPC_METHOD(fe::Tags, DeleteTag), context,
           fe::DeleteTagRequest());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), want);
  auto stream = OpenStream(*channel, KELTO_RPC_METHOD(fe::Objects, GetObject),
                           context, fe::EnvironmentObjectId());
  fe::ObjectChunk chunk;
  errors::Result<bool> first = stream.Next(&chunk);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), want);
  EXPECT_FALSE(stream.Started());
  EXPECT_EQ(fake.Calls().size(), 1u);
}

}  // namespace
}  // namespace kelto::rpc
