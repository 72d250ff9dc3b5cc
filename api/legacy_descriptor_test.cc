/*
 * These tests check the index paths, the compressed bytes and the sharing of those bytes between
 * types and threads. Paths are compared with fixed positions from the schemas, so moving a
 * declaration in a schema file changes the expected values. The bytes are inflated with zlib
 * directly and compared with a fresh serialization of the same file descriptor. Sharing is tested
 * by comparing data pointers, since equal contents alone would not rule out a second copy.
 */
#include "api/legacy_descriptor.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "api/auth.pb.h"
#include "api/identifier.pb.h"
#include "api/intake.pb.h"
#include "api/query.pb.h"
#include "api/token.pb.h"

namespace kelto::api {
namespace {

namespace oa = orrindale::api;

// Inflates in pieces of up to 4096 bytes until zlib reports something other than Z_OK; only a
// complete stream with nothing after it passes the checks below.
std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);  // gzip only
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the unused part of the buffer, so a partly filled last piece adds just its
    // written bytes.
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&zs);
  return out;
}

TEST(LegacyDescriptorTest, IndexPaths) {
  struct Case {
    std::string name;
    LegacyDescriptor got;
    std::vector<int> want;
  };
  // A path of {0, 0} for an enumeration means the first enumeration inside the first message. The
  // map entry is a message generated for a map field; it takes a position among the nested
  // messages and is reached through the descriptor overload.
  const Case cases[] = {
      {"UserId", LegacyDescriptorOf<oa::UserId>(), {0}},
      {"ObjectId", LegacyDescriptorOf<oa::ObjectId>(), {6}},
      {"RuleIds", LegacyDescriptorOf<oa::RuleIds>(), {17}},
      {"AuthToken.Usecase",
       LegacyDescriptorOf<oa::AuthToken::Usecase>(),
       {0, 0}},
      {"IntakeIntegration.SourceType",
       LegacyDescriptorOf<oa::IntakeIntegration::SourceType>(),
       {8, 0}},
      {"Permission", LegacyDescriptorOf<oa::Permission>(), {0}},
      {"QueryStats.Relation",
       LegacyDescriptorOf<oa::QueryStats::Relation>(),
       {5, 0}},
      {"map entry counts among nested messages",
       LegacyDescriptorOf(oa::QueryStats::descriptor()->nested_type(1)),
       {5, 1}},
      {"time_and_time",
       LegacyDescriptorOf<oa::QueryResourcePageToken_time_and_time>(),
       {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.index_path, c.want);
  }
}

TEST(LegacyDescriptorTest, SameBytesForOneFileDecompressingToItsDescriptor) {
  LegacyDescriptor user = LegacyDescriptorOf<oa::UserId>();
  LegacyDescriptor rule = LegacyDescriptorOf<oa::RuleIds>();
  // One result per file: the same bytes, not just equal ones.
  EXPECT_EQ(user.compressed.data(), rule.compressed.data());
  EXPECT_EQ(user.compressed, rule.compressed);
  ASSERT_GE(user.compressed.size(), 2u);
  // A gzip stream begins with the bytes 1f 8b; a zlib wrapper would not.
  EXPECT_EQ(static_cast<uint8_t>(user.compressed[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(user.compressed[1]), 0x8b);

  google::protobuf::FileDescriptorProto want;
  oa::UserId::descriptor()->file()->CopyTo(&want);
  EXPECT_EQ(Gunzip(user.compressed), want.SerializeAsString());

  google::protobuf::FileDescriptorProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(Gunzip(user.compressed)));
  EXPECT_EQ(parsed.name(), "api/identifier.proto");
  // Only top-level messages are counted, which leaves room for RuleIds at index 17.
  EXPECT_EQ(parsed.message_type_size(), 22);

  // An enumeration of another file gets that file's bytes.
  LegacyDescriptor usecase = LegacyDescriptorOf<oa::AuthToken::Usecase>();
  EXPECT_NE(usecase.compressed, user.compressed);
  // A nested enumeration and a top-level message of the same file share one entry.
  EXPECT_EQ(usecase.compressed.data(),
            LegacyDescriptorOf<oa::User>().compressed.data());
}

TEST(LegacyDescriptorTest, ConcurrentFirstRequestsCompressOnce) {
  const auto* file = oa::QueryFilter::descriptor()->file();
  // Each thread writes its own slot, so the vector needs no lock, and the joins come before the
  // slots are read.
  std::vector<const char*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back(
        [&, i] { seen[i] = CompressedFileDescriptor(file).data(); });
  }
  for (auto& t : threads) t.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace kelto::api
