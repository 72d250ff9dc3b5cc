// `DownloadFile` in-process against the fake frontend, for what needs a
// short stall limit.
#include "cli/internal/objects/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/objects/download_test_content.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/objects.grpc.pb.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/run_binary.h"
#include "testing/sha256_hex.h"

namespace kelto::objects {
namespace {

namespace fs = std::filesystem;
namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;
using std::chrono::milliseconds;
using testcontent::Chunks;
using testutil::Sha256Hex;

// The stall limit counts from the last byte received. A stream that stops
// bringing bytes is given up once the limit has passed without one, whether
// it sends nothing at all, stops after some, or keeps sending empty chunks;
// the call is cancelled where it stalled and nothing is left in the target
// directory. A stream that takes longer than the limit in all, but is never
// silent that long, completes.
TEST(DownloadFileTest, StallLimitCountsFromTheLastByte) {
  const milliseconds kLimit(500);
  // Short beside the limit, and four of them longer than it.
  const milliseconds kSteady(150);
  const milliseconds kSilence = std::chrono::minutes(1);
  const std::vector<std::string> parts = {"a",  "bc", "def", "g",
                                          "hi", "j",  "klm"};
  std::string whole;
  for (const std::string& p : parts) whole += p;
  std::vector<milliseconds> steady(parts.size(), kSteady);
  steady[0] = milliseconds(0);
  std::vector<milliseconds> steady_then_silence = steady;
  steady_then_silence.back() = kSilence;

  struct Case {
    std::string name;
    Reply reply;
    bool completes;
    // Messages sent before the call ended, where that is certain.
    std::optional<size_t> want_sent;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing at all",
                   Reply::Stream(Chunks(parts)).WithDelay(kSilence), false, 0});
  cases.push_back(
      {"one chunk, then silence",
       Reply::Stream(Chunks(parts)).WithPauses({milliseconds(0), kSilence}),
       false, 1});
  // Counted from the start, the limit would pass before the silence.
  cases.push_back({"steady bytes, then silence",
                   Reply::Stream(Chunks(parts)).WithPauses(steady_then_silence),
                   false, parts.size() - 1});
  cases.push_back({"empty chunks without end",
                   Reply::Stream(Chunks(std::vector<std::string>(1000, "")))
                       .WithDelay(milliseconds(20)),
                   false, std::nullopt});
  cases.push_back({"steady bytes to the end",
                   Reply::Stream(Chunks(parts)).WithPauses(steady), true,
                   parts.size()});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFrontend fake;
    const std::string path = FakeFrontend::Path("Objects/GetObject");
    fake.Script(path, std::move(c.reply));
    std::shared_ptr<grpc::Channel> channel = fake.NewChannel();
    testutil::TempDir target;
    cli::CallAuth auth;
    const std::string hash = Sha256Hex(whole);
    errors::Error err =
        DownloadFile(auth, *channel, hash, target.path(), kLimit);
    std::vector<fakes::RecordedCall> calls =
        fake.AwaitEnded(path, 1, std::chrono::seconds(20));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].ended);
    if (c.want_sent) {
      EXPECT_EQ(calls[0].sent, *c.want_sent);
    }
    if (c.completes) {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_FALSE(calls[0].cancelled);
      EXPECT_EQ(testcontent::ReadFile(target.Join(hash)), whole);
      continue;
    }
    EXPECT_EQ(
        err.Message().rfind("io.Copy(" + target.path() + "/_inprogress", 0), 0u)
        << err.Message();
    EXPECT_TRUE(err.Message().ends_with("): no data received for 500ms"))
        << err.Message();
    EXPECT_TRUE(calls[0].cancelled);
    EXPECT_TRUE(fs::is_empty(target.path()));
  }
}

}  // namespace
}  // namespace kelto::objects
