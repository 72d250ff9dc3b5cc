// The container metadata schema.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/pavik/proto/pavik.pb.h"
#include "kilnary/server/api/object.pb.h"

namespace {

namespace pb = ::orrindale::formats::pavik;
using ::google::protobuf::DescriptorPool;

TEST(PavikSchemaTest, FileIsRegisteredWithItsTypes) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(
      "formats/pavik/proto/pavik.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "orrindale.formats.pavik");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/timestamp.proto");
  EXPECT_EQ(file->options().go_package(), "orrindale/formats/pavik/proto");
  std::vector<std::string> types;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    types.push_back(file->enum_type(i)->name());
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    types.push_back(file->message_type(i)->name());
  }
  EXPECT_EQ(types, (std::vector<std::string>{
                       "CompressionSchemes", "EncryptionSchemes",
                       "ObjectHashes", "ObjectMetadata", "ObjectKeyPack",
                       "PavikKeyPack", "MetadataContainer"}));
  EXPECT_EQ(pb::ObjectMetadata::descriptor()->field_count(), 8);
  EXPECT_EQ(
      pb::ObjectHashes::descriptor()->FindFieldByName("sha3_256")->json_name(),
      "sha3256");
  EXPECT_EQ(pb::ObjectMetadata::descriptor()
                ->FindFieldByName("approximate_first_seen")
                ->json_name(),
            "approximateFirstSeen");
  const auto* entry =
      pb::PavikKeyPack::descriptor()->FindNestedTypeByName("ObjectKeysEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->options().map_entry());
}

TEST(PavikSchemaTest, ReservedMarkersAndUnnamedNumbers) {
  struct Case {
    std::string name;
    int number;
    std::string want_compression;
    std::string want_encryption;
  };
  const Case cases[] = {
      {"zero", 0, "COMPRESSION_SCHEMES_UNSPECIFIED",
       "ENCRYPTION_SCHEMES_UNSPECIFIED"},
      {"last named scheme", 2, "GZIP", "AES256_CTR_MODE"},
      {"first unassigned encryption", 3, "ZSTD", ""},
      {"first unassigned compression", 5, "", ""},
      {"last unassigned", 254, "", ""},
      {"reserved marker", 255, "COMPRESSION_SCHEMES_RESERVED",
       "ENCRYPTION_SCHEMES_RESERVED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* compression =
        pb::CompressionSchemes_descriptor()->FindValueByNumber(c.number);
    EXPECT_EQ(compression ? compression->name() : "", c.want_compression);
    const auto* encryption =
        pb::EncryptionSchemes_descriptor()->FindValueByNumber(c.number);
    EXPECT_EQ(encryption ? encryption->name() : "", c.want_encryption);
    // An unnamed number read from the wire keeps its number.
    pb::ObjectMetadata metadata;
    metadata.set_compression_scheme(
        static_cast<pb::CompressionSchemes>(c.number));
    pb::ObjectMetadata back;
    ASSERT_TRUE(back.ParseFromString(metadata.SerializeAsString()));
    EXPECT_EQ(back.compression_scheme(), c.number);
  }
}

TEST(PavikSchemaTest, KeyPackPresenceAndMapEntries) {
  pb::MetadataContainer container;
  container.add_metadata()->set_object_id(1);
  // No key pack: no field 2.
  EXPECT_EQ(container.SerializeAsString(), std::string("\x0a\x02\x10\x01", 4));
  container.mutable_keys();
  // An empty key pack is still written, as an empty message.
  EXPECT_EQ(container.SerializeAsString(),
            std::string("\x0a\x02\x10\x01\x12\x00", 6));

  // Two entries for object 7: the later wins.
  const std::string wire(
      "\x0a\x06\x08\x07\x12\x02\x08\x01"
      "\x0a\x06\x08\x07\x12\x02\x08\x02",
      16);
  pb::PavikKeyPack pack;
  ASSERT_TRUE(pack.ParseFromString(wire));
  ASSERT_EQ(pack.object_keys().size(), 1u);
  EXPECT_EQ(pack.object_keys().at(7).encryption_scheme(), pb::AES256_CTR_MODE);
}

TEST(PavikSchemaTest, NamesakesOfTheStorageApiAreDistinct) {
  const auto* pool = DescriptorPool::generated_pool();
  const auto* container_hashes =
      pool->FindMessageTypeByName("orrindale.formats.pavik.ObjectHashes");
  const auto* storage_hashes =
      pool->FindMessageTypeByName("orrindale.kilnary.server.api.ObjectHashes");
  ASSERT_NE(container_hashes, nullptr);
  ASSERT_NE(storage_hashes, nullptr);
  EXPECT_NE(container_hashes, storage_hashes);
  EXPECT_EQ(container_hashes->field_count(), 4);
  EXPECT_EQ(storage_hashes->field_count(), 5);
  const auto* container_metadata =
      pool->FindMessageTypeByName("orrindale.formats.pavik.ObjectMetadata");
  const auto* storage_metadata = pool->FindMessageTypeByName(
      "orrindale.kilnary.server.api.ObjectMetadata");
  ASSERT_NE(container_metadata, nullptr);
  ASSERT_NE(storage_metadata, nullptr);
  EXPECT_EQ(container_metadata->field_count(), 8);
  EXPECT_EQ(storage_metadata->field_count(), 10);
}

}  // namespace
