#include "api/registry_testing.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "api/legacy_descriptor.h"
#include "api/register.h"

namespace kelto::api::testing {
namespace {

namespace pb = google::protobuf;

struct Totals {
  int enums = 0;
  int messages = 0;
  int oneofs = 0;
  int maps = 0;
};

void Count(const pb::Descriptor* m, Totals& t) {
  ++t.messages;
  t.enums += m->enum_type_count();
  t.oneofs += m->real_oneof_decl_count();
  for (int i = 0; i < m->field_count(); ++i) {
    if (m->field(i)->is_map()) ++t.maps;
  }
  for (int i = 0; i < m->nested_type_count(); ++i) Count(m->nested_type(i), t);
}

}  // namespace

void ExpectSchemaFile(const SchemaFileRow& row) {
  SCOPED_TRACE(row.path);
  const pb::FileDescriptor* file =
      pb::DescriptorPool::generated_pool()->FindFileByName(row.path);
  ASSERT_NE(file, nullptr) << "not registered";
  EXPECT_EQ(file->package(), row.package);
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_EQ(proto.has_syntax() ? proto.syntax() : "proto2", row.syntax);

  if (row.go_package.empty()) {
    EXPECT_FALSE(proto.has_options()) << proto.options().DebugString();
  } else {
    EXPECT_EQ(proto.options().go_package(), row.go_package);
    // The one file option: nothing else is set.
    pb::FileOptions only;
    only.set_go_package(row.go_package);
    EXPECT_EQ(proto.options().SerializeAsString(), only.SerializeAsString())
        << proto.options().DebugString();
  }

  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) {
    imports.push_back(file->dependency(i)->name());
  }
  EXPECT_EQ(imports, row.imports);

  Totals t;
  t.enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) {
    Count(file->message_type(i), t);
  }
  EXPECT_EQ(file->enum_type_count(), row.top_enums) << "top-level enums";
  EXPECT_EQ(file->message_type_count(), row.top_messages)
      << "top-level messages";
  EXPECT_EQ(t.enums, row.enums) << "enums";
  EXPECT_EQ(t.messages, row.messages) << "messages";
  EXPECT_EQ(t.oneofs, row.oneofs) << "oneofs";
  EXPECT_EQ(t.maps, row.maps) << "maps";
  EXPECT_EQ(file->extension_count(), row.extensions) << "extensions";
  EXPECT_EQ(file->service_count(), row.services) << "services";
}

void ExpectType(const TypeRow& row) {
  SCOPED_TRACE(row.full_name);
  const auto* pool = pb::DescriptorPool::generated_pool();
  if (const pb::Descriptor* m = pool->FindMessageTypeByName(row.full_name)) {
    EXPECT_EQ(LegacyDescriptorOf(m).index_path, row.index_path);
    if (row.fields >= 0) EXPECT_EQ(m->field_count(), row.fields) << "fields";
    if (row.nested_messages >= 0) {
      EXPECT_EQ(m->nested_type_count(), row.nested_messages) << "nested";
    }
    if (row.nested_enums >= 0) {
      EXPECT_EQ(m->enum_type_count(), row.nested_enums) << "nested enums";
    }
    if (row.oneofs >= 0) {
      EXPECT_EQ(m->real_oneof_decl_count(), row.oneofs) << "oneofs";
    }
    EXPECT_EQ(row.values, -1) << "values given for a message";
    return;
  }
  const pb::EnumDescriptor* e = pool->FindEnumTypeByName(row.full_name);
  ASSERT_NE(e, nullptr) << "not registered";
  EXPECT_EQ(LegacyDescriptorOf(e).index_path, row.index_path);
  if (row.values >= 0) EXPECT_EQ(e->value_count(), row.values) << "values";
}

int RegisteredFilesInPackage(const std::string& package) {
  int n = 0;
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (std::string_view path : SchemaFilePaths()) {
    const pb::FileDescriptor* file = pool->FindFileByName(std::string(path));
    if (file != nullptr && file->package() == package) ++n;
  }
  return n;
}

}  // namespace kelto::api::testing
