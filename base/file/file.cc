/*
 * Looks up file systems by exact name in tables built on first use.
 */
#include "base/file/file.h"

#include <map>
#include <set>

namespace kelto::file {

const errors::Error ErrUnimplementedMethod = errors::New(
    "file: the called method is not implemented for the requested file "
    "system");
const errors::Error ErrSameSystemOnly = errors::New(
    "file: both the source and destination file must exist on the same file "
    "system");

namespace {

const std::map<std::string, FS*, std::less<>>& FileSystems() {
  // Reached through a pointer that is not deleted, so lookups still work while other statics are
  // destroyed at exit.
  static const auto* table = new std::map<std::string, FS*, std::less<>>{
      {"default", &Local()},
      {"localblob", &LocalBlob()},
  };
  return *table;
}

const std::map<std::string, FS*, std::less<>>& Rewrites() {
  // Takes its entry from the first table, so "localblob" must stay registered there: the result of
  // find is used unchecked.
  static const auto* table = new std::map<std::string, FS*, std::less<>>{
      {"file:///", FileSystems().find("localblob")->second},
  };
  return *table;
}

}  // namespace

FS* RegisteredFileSystem(std::string_view name) {
  auto it = FileSystems().find(name);
  return it == FileSystems().end() ? nullptr : it->second;
}

FS* ProtocolRewrite(std::string_view prefix) {
  auto it = Rewrites().find(prefix);
  return it == Rewrites().end() ? nullptr : it->second;
}

bool IsWellKnownFileSystem(std::string_view name) {
  static const auto* names = new std::set<std::string, std::less<>>{"gcs"};
  return names->find(name) != names->end();
}

}  // namespace kelto::file
