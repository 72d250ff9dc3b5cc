// `DownloadFile` in-process against the fake frontend, for what needs a
// short stall limit.
#include "cli/internal/objects/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/internal/objects/download_digest.h"
#include "cli/internal/objects/download_test_content.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/objects.grpc.pb.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/run_binary.h"

namespace kelto::objects {
namespace {

namespace fs = std::filesystem;
namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;
using testcontent::Chunks;
using testcontent::Sha256Hex;

// A stream that stops bringing bytes is given up once the stall limit has
// passed without one, whether it sends nothing at all or keeps sending
// empty chunks; nothing is left in the target directory.
TEST(DownloadFileTest, GivesUpOnStreamWithoutBytes) {
  struct Case {
    std::string name;
    Reply reply;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"one chunk, then silence", Reply::Stream(Chunks({"first bytes", "more"}))
                                      .WithDelay(std::chrono::seconds(30))});
  cases.push_back({"empty chunks without end",
                   Reply::Stream(Chunks(std::vector<std::string>(1000, "")))
                       .WithDelay(std::chrono::milliseconds(20))});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFrontend fake;
    fake.Script(FakeFrontend::Path("Objects/GetObject"), std::move(c.reply));
    std::shared_ptr<grpc::Channel> channel = fake.NewChannel();
    testutil::TempDir target;
    cli::CallAuth auth;
    errors::Error err =
        DownloadFile(auth, *channel, std::string(64, 'b'), target.path(),
                     std::chrono::milliseconds(300));
    EXPECT_EQ(
        err.Message().rfind("io.Copy(" + target.path() + "/_inprogress", 0), 0u)
        << err.Message();
    EXPECT_TRUE(err.Message().ends_with("): no data received for 300ms"))
        << err.Message();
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

// Dropped without a digest, as a failed download drops it, it stops its
// thread.
TEST(BackgroundSha256Test, DroppedWithoutFinish) {
  const std::string piece(100000, 'x');
  BackgroundSha256 sha(2);
  for (int i = 0; i < 5; ++i) sha.Submit(piece);
}

}  // namespace
}  // namespace kelto::objects
