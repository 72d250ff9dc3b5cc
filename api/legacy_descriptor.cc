/*
 * Turns a message or enumeration type into its file's compressed descriptor and the type's index
 * path. The bytes come from copying the file descriptor into a proto, serializing it and
 * compressing the result; the path comes from walking out through the enclosing messages. Results
 * are cached by descriptor pointer. One mutex covers only finding or adding an entry, while the
 * entry's own once_flag covers the compression, so work on one file does not block requests for
 * another.
 */
#include "api/legacy_descriptor.h"

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kelto::api {
namespace {

namespace pb = google::protobuf;

// A once_flag can be neither copied nor moved, so entries are held by pointer.
struct CompressedFile {
  std::once_flag once;
  std::string bytes;
};

// gzip (RFC 1952) of `raw`. Compressing a buffer in memory fails only when
// memory runs out, which ends the program like a failed allocation would.
std::string Gzip(const std::string& raw) {
  z_stream zs{};
  // Window bits of 15 plus 16 ask zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  // The buffer must hold the whole stream, because deflate is called once and anything short of
  // Z_STREAM_END aborts.
  std::string out(deflateBound(&zs, raw.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) std::abort();
  return out;
}

CompressedFile& EntryFor(const pb::FileDescriptor* file) {
  // Never destroyed: the bytes are handed out for the life of the process.
  static auto* mu = new std::mutex;
  static auto* entries =
      new std::unordered_map<const pb::FileDescriptor*,
                             std::unique_ptr<CompressedFile>>;
  std::lock_guard<std::mutex> lock(*mu);
  auto& entry = (*entries)[file];
  if (!entry) entry = std::make_unique<CompressedFile>();
  return *entry;
}

std::vector<int> PathOf(const pb::Descriptor* type) {
  std::vector<int> path;
  for (const pb::Descriptor* t = type; t != nullptr; t = t->containing_type()) {
    path.push_back(t->index());
  }
  // The walk meets the innermost type first: nested message 1 of message 5 is collected as {1, 5}
  // and returned as {5, 1}.
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

std::string_view CompressedFileDescriptor(const pb::FileDescriptor* file) {
  CompressedFile& entry = EntryFor(file);
  // Concurrent callers wait here until the bytes are complete.
  std::call_once(entry.once, [&] {
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    std::string raw;
    proto.SerializeToString(&raw);
    entry.bytes = Gzip(raw);
  });
  return entry.bytes;
}

LegacyDescriptor LegacyDescriptorOf(const pb::Descriptor* type) {
  return {CompressedFileDescriptor(type->file()), PathOf(type)};
}

LegacyDescriptor LegacyDescriptorOf(const pb::EnumDescriptor* type) {
  std::vector<int> path;
  if (type->containing_type() != nullptr)
    path = PathOf(type->containing_type());
  // The last index counts among the enumerations of the same parent, so a top-level one has a path
  // of length one.
  path.push_back(type->index());
  return {CompressedFileDescriptor(type->file()), std::move(path)};
}

}  // namespace kelto::api
