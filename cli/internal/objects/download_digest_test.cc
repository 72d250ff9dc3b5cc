#include "cli/internal/objects/download_digest.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/sha256_hex.h"

namespace kelto::objects {
namespace {

using testutil::DigestHex;
using testutil::DigestText;

// The digest is that of every piece handed over, in order, whether it was
// computed on the calling thread (one piece) or beside it (more). Pieces
// live in a ring one longer than the queue and are overwritten as soon as
// the queue allows, as a download's ring of messages is. Each kind that
// names content hashes the same way.
TEST(BackgroundDigestTest, DigestOfEverySubmittedPiece) {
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
    for (hashes::HashType type : {hashes::MD5, hashes::SHA1, hashes::SHA256}) {
      SCOPED_TRACE(c.name + ", " + std::string(type.String()));
      BackgroundDigest digest(type, c.max_pending);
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
        digest.Submit(piece);
        if (!piece.empty()) next = (next + 1) % ring.size();
      }
      EXPECT_EQ(DigestText(digest.Finish()), DigestHex(type, all));
    }
  }
}

// Dropped without a digest, as a failed download drops it, it is done with
// the pieces by the time it is gone, though the last ones were handed over
// just before: their memory can go at once. A thread left reading them
// would fault.
TEST(BackgroundDigestTest, DroppedWithoutFinishLetsGoOfThePieces) {
  constexpr size_t kPending = 2;
  constexpr size_t kPiece = 8 << 20;  // long to hash, so some wait
  const size_t ring = kPending + 1;
  void* memory = mmap(nullptr, ring * kPiece, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  char* pieces = static_cast<char*>(memory);
  {
    BackgroundDigest digest(hashes::SHA256, kPending);
    for (size_t i = 0; i < 5; ++i) {
      char* piece = pieces + (i % ring) * kPiece;
      std::memset(piece, static_cast<int>('a' + i), kPiece);
      digest.Submit(std::string_view(piece, kPiece));
    }
  }
  ASSERT_EQ(munmap(memory, ring * kPiece), 0);
}

}  // namespace
}  // namespace kelto::objects
