/*
 * Checks which code, request id, user message and details an error built by Newf takes from its
 * cause, and how it turns into a gRPC status and back. Most cases follow one path: CallStatus
 * packs details into a status, FromGRPCStatus makes it an error, W and Newf wrap that, and Base
 * reads the resulting fields. Generated ids are random, so tests match them against kUUID or read
 * them back from the error before comparing text.
 */
#include "base/errors/base_error.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "google/protobuf/any.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace kelto::errors {
namespace {

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant).
// No anchors are needed because regex_match has to match the whole string.
const std::regex kUUID(
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Aborts when no BaseError is reachable, so callers need no null check. The reference points into
// the error object: with a temporary error, copy what you need within the same expression.
const BaseError& Base(const Error& err) {
  const BaseError* b = As<BaseError>(err);
  if (b == nullptr) std::abort();
  return *b;
}

// A failed call's status with the given details.
grpc::Status CallStatus(
    grpc::StatusCode code, const std::string& msg,
    const std::vector<const google::protobuf::Message*>& details) {
  // gRPC carries details as a serialized google.rpc.Status in the third argument, which repeats
  // the code and message.
  google::rpc::Status st;
  st.set_code(code);
  st.set_message(msg);
  // PackFrom records the type name beside the bytes, so details of different types can share the
  // list. Their order is kept, which the "last id wins" case depends on.
  for (const auto* d : details) st.add_details()->PackFrom(*d);
  return grpc::Status(code, msg, st.SerializeAsString());
}

// An empty id still produces a RequestInfo detail, which is not the same as having none.
google::rpc::RequestInfo Info(const std::string& id) {
  google::rpc::RequestInfo info;
  info.set_request_id(id);
  return info;
}

google::rpc::LocalizedMessage Localized(const std::string& msg) {
  google::rpc::LocalizedMessage m;
  m.set_locale("en-US");
  m.set_message(msg);
  return m;
}

TEST(NewfTest, PlainError) {
  Error err = Newf("open config: {}", 7);
  const BaseError& b = Base(err);
  EXPECT_EQ(b.code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(std::regex_match(b.request_id(), kUUID)) << b.request_id();
  EXPECT_EQ(b.user_msg(), "");
  EXPECT_TRUE(b.details().empty());
  EXPECT_EQ(err.Message(), "<" + b.request_id() + "> open config: 7");
  // The argument 7 is not a W argument, so there is no cause to unwrap.
  EXPECT_TRUE(Unwrap(err).ok());
}

TEST(NewfTest, CodeFromCause) {
  Error deadline = ContextDeadlineExceeded();
  Error canceled = ContextCanceled();
  struct Case {
    const char* name;
    Error err;
    grpc::StatusCode want;
  };
  // The deadline wins over the cancellation in either argument order. An error passed without W
  // leaves only its text, so the code falls back to INTERNAL, while a cause two levels down still
  // counts.
  const Case cases[] = {
      {"wrapped deadline", Newf("call: {}", W(deadline)),
       grpc::StatusCode::DEADLINE_EXCEEDED},
      {"wrapped cancel", Newf("call: {}", W(canceled)),
       grpc::StatusCode::CANCELLED},
      {"both, cancel first", Newf("{} {}", W(canceled), W(deadline)),
       grpc::StatusCode::DEADLINE_EXCEEDED},
      {"both, deadline first", Newf("{} {}", W(deadline), W(canceled)),
       grpc::StatusCode::DEADLINE_EXCEEDED},
      {"deadline as text only", Newf("call: {}", deadline),
       grpc::StatusCode::INTERNAL},
      {"cancel as text only", Newf("call: {}", canceled),
       grpc::StatusCode::INTERNAL},
      {"deeply wrapped", Newf("a: {}", W(Errorf("b: {}", W(canceled)))),
       grpc::StatusCode::CANCELLED},
      {"other cause", Newf("a: {}", W(New("boom"))),
       grpc::StatusCode::INTERNAL},
      {"call status",
       Newf("a: {}", W(FromGRPCStatus(
                         grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")))),
       grpc::StatusCode::UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base(c.err).code(), c.want);
  }
}

TEST(NewfTest, WrappingBaseErrorKeepsItsFields) {
  google::protobuf::StringValue extra;
  extra.set_value("extra");
  Error inner =
      Newf("get: {}", W(FromGRPCStatus(CallStatus(grpc::StatusCode::NOT_FOUND,
                                                  "M", {&extra}))));
  Error outer = Newf("step two: {}", W(Newf("step one: {}", W(inner))));
  const BaseError& in = Base(inner);
  const BaseError& out = Base(outer);
  EXPECT_EQ(out.request_id(), in.request_id());
  EXPECT_EQ(out.code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(out.user_msg(), "M");
  ASSERT_EQ(out.details().size(), 1u);
  // Compares pointers: the outer error shares the decoded message object with the inner one
  // instead of holding an equal copy.
  EXPECT_EQ(out.details()[0].message(), in.details()[0].message());
  // The location stays that of the innermost Newf, where the failure was first reported, not that
  // of the later wrapping.
  EXPECT_EQ(out.location().line_num, in.location().line_num);
  // Three nested errors each have the id prefix in their own text, yet it must show only once, at
  // the front.
  EXPECT_EQ(outer.Message(), "<" + in.request_id() +
                                 "> step two: step one: get: rpc error: code = "
                                 "NotFound desc = M");
  // Taking over the fields does not replace the chain: the inner object itself is still found by
  // identity.
  EXPECT_TRUE(Is(outer, inner));
}

TEST(NewfTest, BaseErrorAsTextGetsNewID) {
  Error inner = Newf("inner");
  Error outer = Newf("outer: {}", inner);
  std::string old_id = Base(inner).request_id();
  std::string new_id = Base(outer).request_id();
  EXPECT_NE(old_id, new_id);
  // Only W hands the id on. Here the inner error is plain text, so its old id stays in the middle
  // of the message behind the new one.
  EXPECT_EQ(outer.Message(), "<" + new_id + "> outer: <" + old_id + "> inner");
  EXPECT_FALSE(Is(outer, inner));
}

TEST(NewfTest, FromCallStatus) {
  google::protobuf::StringValue extra;
  extra.set_value("kept");
  google::protobuf::Any unknown;
  unknown.set_type_url("type.googleapis.com/no.such.Type");
  struct Case {
    const char* name;
    grpc::Status status;
    std::string want_id;
    std::vector<std::string> want_details;  // type names or "error: <text>"
  };
  // Built by hand because CallStatus would pack the unknown Any inside another Any, and its type
  // name would then resolve.
  auto status_with_unknown = [&] {
    google::rpc::Status st;
    st.set_code(grpc::StatusCode::NOT_FOUND);
    st.set_message("M");
    st.add_details()->PackFrom(extra);
    *st.add_details() = unknown;
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "M",
                        st.SerializeAsString());
  };
  const auto r1 = Info("R1");
  const auto r2 = Info("R2");
  const auto empty = Info("");
  const auto loc = Localized("M");
  // A RequestInfo becomes the request id and a LocalizedMessage is dropped, so neither is left
  // among the details. The user message comes from the status message.
  const Case cases[] = {
      {"id and localized message dropped",
       CallStatus(grpc::StatusCode::NOT_FOUND, "M", {&r1, &loc}),
       "R1",
       {}},
      {"last id wins",
       CallStatus(grpc::StatusCode::NOT_FOUND, "M", {&r1, &r2}),
       "R2",
       {}},
      {"empty id",
       CallStatus(grpc::StatusCode::NOT_FOUND, "M", {&empty}),
       "",
       {}},
      {"other details kept",
       status_with_unknown(),
       "",
       {"google.protobuf.StringValue",
        "error: proto: not found: message type \"no.such.Type\" is not linked "
        "in"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Newf("get: {}", W(FromGRPCStatus(c.status)));
    const BaseError& b = Base(err);
    EXPECT_EQ(b.code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(b.user_msg(), "M");
    // An empty want_id means two things: "empty id" expects exactly "", while this case has no
    // RequestInfo and gets a random id. The check goes by the case's name, so rename both
    // together.
    if (std::string(c.name) != "other details kept") {
      EXPECT_EQ(b.request_id(), c.want_id);
    } else {
      EXPECT_TRUE(std::regex_match(b.request_id(), kUUID));
    }
    std::vector<std::string> got;
    for (const Detail& d : b.details()) {
      if (d.message() != nullptr) {
        got.push_back(d.message()->GetDescriptor()->full_name());
      } else if (d.error() != nullptr) {
        got.push_back("error: " + d.error()->Message());
      }
    }
    EXPECT_EQ(got, c.want_details);
  }
  Error no_id =
      Newf("get: {}", W(FromGRPCStatus(CallStatus(grpc::StatusCode::NOT_FOUND,
                                                  "M", {&empty}))));
  // An empty id is kept, not replaced, so the prefix shrinks to "<>".
  EXPECT_EQ(no_id.Message(), "<> get: rpc error: code = NotFound desc = M");
}

// The details of a status, as packed type names and their texts.
std::vector<std::string> DetailTexts(const grpc::Status& status) {
  std::vector<std::string> out;
  // Details that failed to decode are left out, so a missing entry in the result can also mean a
  // decoding error.
  for (const Detail& d : StatusDetails(status)) {
    if (d.message() != nullptr) {
      out.push_back(d.message()->GetDescriptor()->full_name() + " " +
                    d.message()->ShortDebugString());
    }
  }
  return out;
}

TEST(GRPCStatusTest, RoundTrip) {
  const auto r = Info("R");
  const auto loc = Localized("M");
  Error err =
      Newf("get: {}", W(FromGRPCStatus(CallStatus(grpc::StatusCode::NOT_FOUND,
                                                  "M", {&r, &loc}))));
  // Both details were turned into fields when err was built, so the ones expected below are made
  // anew from the id and the user message.
  grpc::Status st = GRPCStatusOf(err);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "M");
  EXPECT_EQ(
      DetailTexts(st),
      (std::vector<std::string>{
          "google.rpc.RequestInfo request_id: \"R\"",
          "google.rpc.LocalizedMessage locale: \"en-US\" message: \"M\""}));
  // Back again: the same id, code and message.
  Error again = Newf("again: {}", W(FromGRPCStatus(st)));
  EXPECT_EQ(Base(again).request_id(), "R");
  EXPECT_EQ(Base(again).code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Base(again).user_msg(), "M");
}

TEST(GRPCStatusTest, DetailsThatAreNotMessagesAreSkipped) {
  google::protobuf::StringValue value;
  value.set_value("v");
  Error err = WithDetails(Newf("x"), {Detail(value), Detail::Other(42)});
  std::string id = Base(err).request_id();
  grpc::Status st = GRPCStatusOf(err);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The internal text is never sent.
  EXPECT_EQ(st.error_message(), "");
  // The error's own details come first and the RequestInfo after them. The 42 is dropped, and
  // without a user message there is no LocalizedMessage.
  EXPECT_EQ(DetailTexts(st),
            (std::vector<std::string>{
                "google.protobuf.StringValue value: \"v\"",
                "google.rpc.RequestInfo request_id: \"" + id + "\""}));
}

TEST(GRPCStatusTest, SuccessAndOtherErrors) {
  grpc::Status ok = GRPCStatusOf(OK());
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.error_message(), "");
  EXPECT_EQ(ok.error_details(), "");
  // An error without a status of its own does send its text, unlike the BaseError above.
  grpc::Status plain = GRPCStatusOf(New("boom"));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(plain.error_message(), "boom");
  EXPECT_TRUE(FromGRPCStatus(grpc::Status::OK).ok());
  // The defined codes end at 16, so 17 is the first unknown one.
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(17)), "Code(17)");
}

TEST(BaseErrorTest, ChangedCopies) {
  // The second call changes nothing because "a" is already set.
  Error err = WithUserMsg(WithUserMsg(Newf("x"), "a"), "b");
  EXPECT_EQ(Base(err).user_msg(), "a");
  EXPECT_EQ(Base(WithCode(err, grpc::StatusCode::ABORTED)).code(),
            grpc::StatusCode::ABORTED);
  Error plain = New("plain");
  // Equality is by identity, so this expects the very same object back, not a copy.
  EXPECT_EQ(WithCode(plain, grpc::StatusCode::ABORTED), plain);
}

TEST(BaseErrorTest, Location) {
  Error err = Newf("here");
  // Must directly follow the Newf call, since it works out that call's line by subtracting one.
  int line = __LINE__ - 1;
  LocationData loc = LocationOf(err);
  EXPECT_EQ(loc.line_num, line);
  EXPECT_NE(loc.file_path.find("base_error_test.cc"), std::string::npos);
  // TEST puts its body into a method called TestBody.
  EXPECT_NE(loc.func_name.find("TestBody"), std::string::npos);
  EXPECT_FALSE(loc.stack_trace.empty());
  EXPECT_LE(loc.stack_trace.size(), 4096u);
  LocationData none = LocationOf(OK());
  EXPECT_EQ(none.line_num, 0);
  EXPECT_EQ(none.file_path, "");
}

TEST(BaseErrorTest, CustomFactory) {
  // A fixed id makes the whole message predictable.
  Errors factory([] { return std::string("fixed"); });
  Error err = factory.Make(Errorf("made"), std::source_location::current());
  EXPECT_EQ(err.Message(), "<fixed> made");
}

TEST(BaseErrorTest, RequestIDsFromManyThreads) {
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        // Runs outside the lock so that the threads really compete for the id source; only the
        // insert is guarded.
        std::string id = Base(Newf("e{}", i)).request_id();
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(id);
      }
    });
  }
  // Joining first lets the checks below read ids without the lock.
  for (auto& t : threads) t.join();
  // 8 threads times 200 errors make 1600; one repeated id would leave the set smaller.
  EXPECT_EQ(ids.size(), 1600u);
  for (const std::string& id : ids) {
    ASSERT_TRUE(std::regex_match(id, kUUID)) << id;
  }
}

}  // namespace
}  // namespace kelto::errors
