// `DownloadFile` in-process against the fake frontend, for what needs a
// short stall limit.
#include "cli/internal/objects/download.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/objects/download_digest.h"
#include "cli/internal/objects/download_test_content.h"
#include "cli/internal/settings.h"
#include "crypto/hashes/sha256.h"
#include "plinthwork/frontend/api/objects.grpc.pb.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/run_binary.h"

namespace kelto::objects {
namespace {

namespace fs = std::filesystem;
namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;
using hashes::Sha256Hex;
using std::chrono::milliseconds;
using testcontent::Chunks;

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
    if (c.want_sent) EXPECT_EQ(calls[0].sent, *c.want_sent);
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

TEST(IsSha256HexTest, SixtyFourHexDigitsOfEitherCase) {
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {std::string(64, 'a'), true},
      {std::string(32, 'F') + std::string(32, '0'), true},
      {"0123456789abcdefABCDEF" + std::string(42, '9'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsSha256Hex(c.text), c.want);
  }
}

// The digest is that of every piece handed over, in order, whether it was
// computed on the calling thread (one piece) or beside it (more). Pieces
// live in a ring one longer than the queue and are overwritten as soon as
// the queue allows, as a download's ring of messages is.
TEST(BackgroundSha256Test, DigestOfEverySubmittedPiece) {
  struct Case {
    std::string name;
    size_t max_pending;
    std::vector<size_t> sizes;  // of the pieces in turn
  } cases[] = {
      {"nothing", 3, {}},
      {"only empty pieces", 3, {0, 0}},
      {"one piece", 3, {17}},
      {"two pieces, queue of one", 1, {1000, 1}},
      {"many pieces, some empty",
       3,
       {1000, 0, 3, 70000, 999, 0, 1000, 1, 2, 500, 1000, 1000, 1000, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundSha256 sha(c.max_pending);
    std::vector<std::string> ring(c.max_pending + 1);
    size_t next = 0;
    std::string all;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::string& piece = ring[next];
      piece.assign(c.sizes[i], '\0');
      for (size_t k = 0; k < piece.size(); ++k) {
        piece[k] = static_cast<char>(i * 31 + k);
      }
      all += piece;
      sha.Submit(piece);
      if (!piece.empty()) next = (next + 1) % ring.size();
    }
    EXPECT_EQ(sha.Finish(), Sha256Hex(all));
  }
}

// Dropped without a digest, as a failed download drops it, it is done with
// the pieces by the time it is gone, though the last ones were handed over
// just before: their memory can go at once. A thread left reading them
// would fault.
TEST(BackgroundSha256Test, DroppedWithoutFinishLetsGoOfThePieces) {
  constexpr size_t kPending = 2;
  constexpr size_t kPiece = 8 << 20;  // long to hash, so some wait
  const size_t ring = kPending + 1;
  void* memory = mmap(nullptr, ring * kPiece, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  char* pieces = static_cast<char*>(memory);
  {
    BackgroundSha256 sha(kPending);
    for (size_t i = 0; i < 5; ++i) {
      char* piece = pieces + (i % ring) * kPiece;
      std::memset(piece, static_cast<int>('a' + i), kPiece);
      sha.Submit(std::string_view(piece, kPiece));
    }
  }
  ASSERT_EQ(munmap(memory, ring * kPiece), 0);
}

}  // namespace
}  // namespace kelto::objects
