// `DownloadFile` in-process against the fake frontend, for what needs a
// short stall limit.
#include "cli/internal/objects/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file/directory.h"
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

using Clock = std::chrono::steady_clock;

// The stall watch's clock for one download, moved by the download rather
// than by the wall: each byte received (a reading at progress) moves it on
// by `step`, so that steady bytes are never late however slowly they are
// scheduled. Once `silent_after` chunks with bytes have come (never, when
// not given) and the server has the call (`arrived`), the stream is taken
// to be silent, and each look of the waiting thread moves the clock on by
// `look_step`: a call still on its way is not silent, however slowly it
// goes.
class DownloadClock {
 public:
  DownloadClock(Clock::duration step, Clock::duration look_step,
                std::optional<size_t> silent_after,
                std::function<bool()> arrived)
      : step_(step),
        look_step_(look_step),
        silent_after_(silent_after),
        arrived_(std::move(arrived)) {}

  Clock::time_point Now(rpc::StallReading reading) {
    std::lock_guard<std::mutex> lock(mu_);
    if (reading == rpc::StallReading::kProgress) {
      // The first reading is the watch's start, the others bytes received.
      if (readings_++ > 0) now_ += step_;
    } else if (silent_after_ && readings_ > *silent_after_ && arrived_()) {
      now_ += look_step_;
    }
    return now_;
  }

 private:
  const Clock::duration step_;
  const Clock::duration look_step_;
  const std::optional<size_t> silent_after_;
  const std::function<bool()> arrived_;
  std::mutex mu_;
  Clock::time_point now_;
  size_t readings_ = 0;
};

// The stall limit counts from the last byte received. A stream that stops
// bringing bytes is given up once the limit has passed without one, whether
// it sends nothing at all, stops after some, or keeps sending empty chunks;
// the call is cancelled where it stalled and nothing is left in the target
// directory. A stream that takes longer than the limit in all, but is never
// silent that long, completes. No thread watches: the downloading thread
// looks while it waits. The limit is counted on a clock that the
// download moves (see `DownloadClock`), so the outcome does not depend on
// how fast the fake and the download are scheduled; the fake's short pauses
// only give the waiting thread the chance to look in between.
TEST(DownloadFileTest, StallLimitCountsFromTheLastByte) {
  const milliseconds kLimit(500);
  // Short beside the limit, and four of them longer than it.
  const milliseconds kSteady(150);
  // Two looks of the watch at a silent stream pass the limit, one does not:
  // a stream that brings bytes between two looks is not given up.
  const milliseconds kLookStep = kLimit / 2;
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
    // Chunks with bytes the stream brings before it falls silent; none
    // when it never does.
    std::optional<size_t> silent_after;
    bool completes;
    // Messages sent before the call ended, where that is certain.
    std::optional<size_t> want_sent;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing at all",
                   Reply::Stream(Chunks(parts)).WithDelay(kSilence), 0, false,
                   0});
  cases.push_back(
      {"one chunk, then silence",
       Reply::Stream(Chunks(parts)).WithPauses({milliseconds(0), kSilence}), 1,
       false, 1});
  // Counted from the start, the limit would pass before the silence.
  cases.push_back({"steady bytes, then silence",
                   Reply::Stream(Chunks(parts)).WithPauses(steady_then_silence),
                   parts.size() - 1, false, parts.size() - 1});
  cases.push_back({"empty chunks without end",
                   Reply::Stream(Chunks(std::vector<std::string>(1000, "")))
                       .WithDelay(milliseconds(20)),
                   0, false, std::nullopt});
  cases.push_back({"steady bytes to the end",
                   Reply::Stream(Chunks(parts)).WithPauses(steady),
                   std::nullopt, true, parts.size()});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFrontend fake;
    const std::string path = FakeFrontend::Path("Objects/GetObject");
    fake.Script(path, std::move(c.reply));
    std::shared_ptr<grpc::Channel> channel = fake.NewChannel();
    testutil::TempDir target;
    cli::CallAuth auth;
    const std::string hash = Sha256Hex(whole);
    DownloadClock clock(kSteady, kLookStep, c.silent_after,
                        [&] { return !fake.Calls(path).empty(); });
    errors::Result<file::Directory> target_dir =
        file::Directory::Open(target.path());
    ASSERT_TRUE(target_dir.ok()) << target_dir.error().Message();
    errors::Error err = DownloadFile(
        auth, *channel, hash, *target_dir, kLimit,
        [&](rpc::StallReading reading) { return clock.Now(reading); });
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
