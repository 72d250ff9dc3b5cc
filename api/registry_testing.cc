/*
 * Compares what the generated pool holds with rows of expected names, counts and numbers, and
 * reports differences as gtest failures traced to the row's path or type name. ExpectSchemaFile
 * totals a file by walking its messages recursively, while ExpectType and ExpectEnumTable look up
 * one type by full name. An absent file or type ends its check early, because the later lines
 * dereference the descriptor. The remaining helpers list messages or turn messages and bytes into
 * strings that tests can compare.
 */
#include "api/registry_testing.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <set>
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
  // Only oneofs written in the schema count; the synthetic one behind a proto3 optional field is
  // left out.
  t.oneofs += m->real_oneof_decl_count();
  for (int i = 0; i < m->field_count(); ++i) {
    if (m->field(i)->is_map()) ++t.maps;
  }
  // Map entries are nested types too, so a message whose only nested type comes from one map field
  // adds 2 to messages and 1 to maps.
  for (int i = 0; i < m->nested_type_count(); ++i) Count(m->nested_type(i), t);
}

void CollectMessages(const pb::Descriptor* d,
                     std::vector<const pb::Descriptor*>* out) {
  // The parent goes in before its children, which gives the depth-first order.
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) {
    CollectMessages(d->nested_type(i), out);
  }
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
  // CopyTo leaves the syntax unset for a proto2 file, so an absent value reads as proto2.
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
  // Count sees only the enums nested in messages, so the top-level ones are put in first.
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
  // Messages are tried first; a name that is no message goes on to the enum lookup and fails only
  // if that finds nothing either.
  if (const pb::Descriptor* m = pool->FindMessageTypeByName(row.full_name)) {
    EXPECT_EQ(LegacyDescriptorOf(m).index_path, row.index_path);
    if (row.fields >= 0) {
      EXPECT_EQ(m->field_count(), row.fields) << "fields";
    }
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
  if (row.values >= 0) {
    EXPECT_EQ(e->value_count(), row.values) << "values";
  }
}

int RegisteredFilesInPackage(const std::string& package) {
  int n = 0;
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (std::string_view path : SchemaFilePaths()) {
    const pb::FileDescriptor* file = pool->FindFileByName(std::string(path));
    // A path the pool lacks is skipped, so it lowers the result without recording a failure.
    if (file != nullptr && file->package() == package) ++n;
  }
  return n;
}

const pb::EnumDescriptor* RegisteredEnum(const std::string& full_name) {
  const pb::EnumDescriptor* e =
      pb::DescriptorPool::generated_pool()->FindEnumTypeByName(full_name);
  EXPECT_NE(e, nullptr) << full_name << ": not registered";
  return e;
}

void ExpectEnumTable(const EnumTableRow& row) {
  SCOPED_TRACE(row.full_name);
  const pb::EnumDescriptor* e = RegisteredEnum(row.full_name);
  // RegisteredEnum has already recorded the failure; this one returns before the null is used.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->options().allow_alias(), row.allow_alias) << "allow_alias";
  if (row.distinct >= 0) {
    // The set folds aliases: values numbered 0, 1 and 1 give 2 distinct numbers.
    std::set<int> numbers;
    for (int i = 0; i < e->value_count(); ++i) {
      numbers.insert(e->value(i)->number());
    }
    EXPECT_EQ(static_cast<int>(numbers.size()), row.distinct)
        << "distinct numbers";
  }
  EXPECT_EQ(e->value(0)->number(), 0);
  if (row.reserved_ranges >= 0) {
    EXPECT_EQ(e->reserved_range_count(), row.reserved_ranges)
        << "reserved ranges";
  }
  for (const Declared& d : row.samples) {
    SCOPED_TRACE(d.name);
    // Stops before value() is called with an index past the end.
    ASSERT_LT(d.index, e->value_count());
    EXPECT_EQ(e->value(d.index)->name(), d.name);
    EXPECT_EQ(e->value(d.index)->number(), d.number);
  }
}

std::vector<const pb::Descriptor*> AllMessages(const pb::FileDescriptor* file) {
  std::vector<const pb::Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) {
    CollectMessages(file->message_type(i), &out);
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first, so byte 0x1a becomes 1a. The unsigned loop variable keeps bytes from 0x80
    // up from giving a negative index.
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time, so 0aff gives the bytes 0x0a and 0xff. A lone last digit is
  // ignored, and std::stoi throws on a pair it cannot read as a number.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string Json(const pb::Message& m) {
  std::string out;
  EXPECT_TRUE(pb::util::MessageToJsonString(m, &out).ok());
  return out;
}

}  // namespace kelto::api::testing
