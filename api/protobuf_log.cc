#include "api/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include <new>
#include <string>

#include "base/log/log.h"

namespace kelto::api {
namespace {

void Log(google::protobuf::LogLevel level, const char* filename, int line,
         const std::string& message) {
  // The runtime's own position is part of the text: the logger's header
  // names the place of this handler.
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      log::Infof("protobuf {}:{}: {}", filename, line, message);
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      log::Warningf("protobuf {}:{}: {}", filename, line, message);
      break;
    case google::protobuf::LOGLEVEL_ERROR:
      log::Errorf("protobuf {}:{}: {}", filename, line, message);
      break;
    case google::protobuf::LOGLEVEL_FATAL:
      log::Fatalf("protobuf {}:{}: {}", filename, line, message);
  }
}

void Handle(google::protobuf::LogLevel level, const char* filename, int line,
            const std::string& message) {
  // Called inside the runtime, from destructors too (a writer unwound by a
  // failed allocation says so as it goes): nothing may leave here, and a
  // message with no memory to format it is dropped.
  try {
    Log(level, filename, line, message);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

void RouteProtobufLogs() { google::protobuf::SetLogHandler(&Handle); }

}  // namespace kelto::api
