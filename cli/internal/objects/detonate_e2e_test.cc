// `kelto objects detonate` end to end: the real binary against the fake
// frontend.
#include "api/behavior.pb.h"
#include "cli/internal/objects/e2e_env.h"
#include "plinthwork/frontend/api/objects.pb.h"
#include "testing/fakes/fake_frontend.h"

namespace kelto::objects {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;
using testutil::RunResult;

// Upper case, unlike the other two: the printed lines must keep it as typed, while the request
// must carry it in lower case.
const std::string kSha256 =
    "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
const std::string kSha1 = "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";
const std::string kMd5 = "098f6bcd4621d373cade4e832627b4f6";

// Builds the expected link apart from DetonationReportLink. The outputs match only if the binary
// was built with this same base, trailing slashes aside.
std::string Link(const std::string& hash) {
  return KELTO_TEST_WEB_URL "/object/" + hash + "?object-tab=detonation";
}

// Each test gets a new fixture, so scripted replies and recorded calls don't carry over from one
// test to the next. Runs within one test do share them.
class DetonateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running without a binary.
    ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  }
  // `args` is appended to the command line as text, so callers separate hashes and flags with
  // spaces.
  RunResult Run(const std::string& args) {
    // One worker keeps the lines in list order.
    return e2e::RunKelto(
        home_.path(), "objects detonate " + args,
        {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake_.address()},
         {"KELTO_PARALLEL", "1"}});
  }

  testutil::TempDir home_;
  FakeFrontend fake_;
};

TEST_F(DetonateTest, TriggersWithTheInferredDigestKind) {
  const std::string path = FakeFrontend::Path("Objects/CreateDetonation");
  // One reply for each hash in the run. An empty detonation is enough, because the command looks
  // only at whether the call succeeded.
  for (int i = 0; i < 3; ++i)
    fake_.Script(path, Reply::Ok(orrindale::api::Detonation()));
  RunResult r = Run(kSha256 + " " + kSha1 + " " + kMd5);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  for (const std::string& h : {kSha256, kSha1, kMd5}) {
    want += "--- Triggering Detonation for Hash: [" + h + "]\n";
    want += "SUCCESS: Report at " + Link(h) + "\n";
  }
  // The whole output is compared, so the order of the lines counts as well as their text.
  EXPECT_EQ(r.out, want);

  auto calls = fake_.Calls(path);
  // Stops the test before the indexing below could run past the recorded calls.
  ASSERT_EQ(calls.size(), 3u);
  auto id = [&](size_t i) {
    return calls[i].RequestAs<fe::CreateDetonationRequest>().detonation();
  };
  // The identifier holds lower-case text; nothing else of the detonation
  // is set.
  EXPECT_EQ(id(0).object_id().sha256(),
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  EXPECT_EQ(id(1).object_id().sha1(), kSha1);
  EXPECT_EQ(id(2).object_id().md5(), kMd5);
  orrindale::api::Detonation only_id;
  *only_id.mutable_object_id() = id(0).object_id();
  // Any further field set in the detonation would add bytes to its serialized form, so equality
  // shows that only the identifier was sent.
  EXPECT_EQ(id(0).SerializeAsString(), only_id.SerializeAsString());
  EXPECT_EQ(calls[0].MetadataValues("authorization"),
            std::vector<std::string>{"token-1"});
}

// Uses the short flag; the refused retrieval in FailuresAreJoinedInOrder uses the long one. The
// identifier is read from the top level of the request, not from a detonation inside it.
TEST_F(DetonateTest, RetrieveAsksForTheExistingDetonation) {
  const std::string path = FakeFrontend::Path("Objects/GetDetonation");
  fake_.Script(path, Reply::Ok(orrindale::api::Detonation()));
  RunResult r = Run("-r " + kMd5);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "--- Retrieving Detonation for Hash: [" + kMd5 +
                       "]\nSUCCESS: Report at " + Link(kMd5) + "\n");
  ASSERT_EQ(fake_.Calls(path).size(), 1u);
  EXPECT_EQ(fake_.Calls(path)[0]
                .RequestAs<fe::GetDetonationRequest>()
                .object_id()
                .md5(),
            kMd5);
}

// Failures are joined in the order they came, which with one worker is the order of the list, so
// the joined text can be compared whole.
TEST_F(DetonateTest, FailuresAreJoinedInOrder) {
  const std::string create = FakeFrontend::Path("Objects/CreateDetonation");
  const std::string get = FakeFrontend::Path("Objects/GetDetonation");
  // This error arises while the digest kind is inferred, before any call, so it is expected
  // without a "client." prefix.
  const std::string undefined = "hashes: The specified hashType is undefined";
  struct Case {
    std::string name;
    std::string args;
    std::string path;
    // Counts only hashes that reach the frontend: "abcdef" followed by a valid SHA-1 needs one
    // refusal for its two failures.
    int refusals;  // scripted NotFound replies
    std::string want_out;
  } cases[] = {
      {"one wrong-length hash", "abcd", create, 0,
       "--- Triggering Detonation for Hash: [abcd]\n"
       "FAILURE: " +
           undefined + "\n" +
           e2e::ShellFailure("1 error occurred:\n\t* " + undefined + "\n\n")},
      {"a wrong length and a refused call", "abcdef " + kSha1, create, 1,
       "--- Triggering Detonation for Hash: [abcdef]\n"
       "FAILURE: " +
           undefined +
           "\n"
           "--- Triggering Detonation for Hash: [" +
           kSha1 +
           "]\n"
           "FAILURE: client.CreateDetonation(" +
           kSha1 + "): rpc error: code = NotFound desc = no such object\n" +
           e2e::ShellFailure("2 errors occurred:\n\t* " + undefined +
                             "\n\t* client.CreateDetonation(" + kSha1 +
                             "): rpc error: code = NotFound desc = no such "
                             "object\n\n")},
      {"refused retrieval", "--retrieve " + kMd5, get, 1,
       "--- Retrieving Detonation for Hash: [" + kMd5 +
           "]\n"
           "FAILURE: client.GetDetonation(" +
           kMd5 + "): rpc error: code = NotFound desc = no such object\n" +
           e2e::ShellFailure("1 error occurred:\n\t* client.GetDetonation(" +
                             kMd5 +
                             "): rpc error: code = NotFound desc = no such "
                             "object\n\n")},
  };
  // The cases share one fake, so a reply scripted but not used would still be waiting when a later
  // case calls the same path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.refusals; ++i) {
      fake_.Script(c.path,
                   Reply::Error(grpc::StatusCode::NOT_FOUND, "no such object"));
    }
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // The expected output holds each failure twice: on its own line as it came, then within the
    // joined error at the end.
    EXPECT_EQ(r.out, c.want_out);
  }
}

// With an empty list the fan-out has no index to run and JoinErrors gets no failures, so the
// command succeeds without a call or a line.
TEST_F(DetonateTest, NoHashesPrintsNothing) {
  RunResult r = Run("");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fake_.Calls().empty());
}

}  // namespace
}  // namespace kelto::objects
