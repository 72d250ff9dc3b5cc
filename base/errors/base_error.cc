/*
 * Gives errors a gRPC code, a request id, a user message, details and the place they arose, and
 * converts them to and from grpc::Status. Errors::Make decides these fields, from an inner
 * BaseError, from a received status or from the context errors, in that order. GRPCStatus writes
 * the request id and details into the status, and StatusDetails reads them back, so a failure
 * keeps its id when it passes from server to client. The With functions return changed copies and
 * leave the given error as it was.
 */
#include "base/errors/base_error.h"

#include <execinfo.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "google/protobuf/any.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/dynamic_message.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace kelto::errors {

const Error& ContextCanceled() {
  // Made at the first call and never deleted, so initialisers of other files and code that runs at
  // exit can use it.
  static const Error* err = new Error(New("context canceled"));
  return *err;
}

const Error& ContextDeadlineExceeded() {
  static const Error* err = new Error(New("context deadline exceeded"));
  return *err;
}

// Keeps a copy of the same concrete type, so later changes to the caller's message do not show
// here.
Detail::Detail(const google::protobuf::Message& message) {
  std::shared_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  value_ = std::shared_ptr<const google::protobuf::Message>(std::move(copy));
}

Detail::Detail(std::shared_ptr<const google::protobuf::Message> message)
    : value_(std::move(message)) {}

Detail::Detail(Error err) : value_(std::move(err)) {}

// Null when the detail holds an error, so callers test it before use. Index 0 of the variant is
// the message and 1 the error.
const google::protobuf::Message* Detail::message() const {
  auto* m = std::get_if<0>(&value_);
  return m == nullptr ? nullptr : m->get();
}

const Error* Detail::error() const { return std::get_if<1>(&value_); }

namespace {

constexpr size_t kStackLimit = 4096;

// The stack of the calling thread: a header line, then one line per frame,
// innermost first; the header and the frames of this function and of the
// factory are left out.
std::string GenerateStackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // Null when there is no memory for the names; each frame then shows as "?". The names lie in the
  // same block as the array, so the one free below releases them all.
  char** symbols = backtrace_symbols(frames, n);
  std::string text = "thread " + std::to_string(gettid()) + " [running]:";
  for (int i = 0; i < n; i++) {
    text += "\n\t";
    text += symbols != nullptr ? symbols[i] : "?";
  }
  std::free(symbols);
  // Counts the header and the frames dropped later, and may cut the last line in the middle.
  if (text.size() > kStackLimit) text.resize(kStackLimit);
  // The views point into `text`, which must not change from here on.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  constexpr size_t kDrop = 3;  // header, this function, Errors::Make
  // Drops the three lines only when at least two remain: of 5 lines the last 2 are kept, while 4
  // lines are all kept.
  size_t from = lines.size() > kDrop + 1 ? kDrop : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); i++) {
    if (i > from) out += "\n";
    out += lines[i];
  }
  return out;
}

// Gives what follows the last slash: "host/google.rpc.RequestInfo" becomes
// "google.rpc.RequestInfo". A name without a slash is returned whole.
std::string TypeNameOfURL(std::string_view url) {
  size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url
                                                     : url.substr(slash + 1));
}

// The status of an error that failed a call.
class StatusError : public ErrorObject, public StatusProvider {
 public:
  explicit StatusError(grpc::Status status) : status_(std::move(status)) {}
  // Example: NOT_FOUND with the message "no rule" reads "rpc error: code = NotFound desc = no
  // rule".
  std::string Message() const override {
    return "rpc error: code = " + CodeName(status_.error_code()) +
           " desc = " + status_.error_message();
  }
  grpc::Status GRPCStatus() const override { return status_; }

 private:
  grpc::Status status_;
};

}  // namespace

// Makes a random UUID as text: 16 bytes give 32 hex digits, and with 4 hyphens 36 characters.
std::string NewRequestID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof(b)) {
    // May be interrupted or give fewer bytes than asked, so the loop goes on until all 16 are
    // filled.
    ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();  // no random source: nothing sensible remains
    got += static_cast<size_t>(n);
  }
  // Only the upper four bits are replaced: 0xAB becomes 0x4B. In byte 8 only the upper two are, so
  // 0xFF becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

const Errors& DefaultErrors() {
  static const Errors* errors = new Errors(NewRequestID);
  return *errors;
}

// Puts the request id in front once, however often the error was wrapped: each layer made from an
// inner BaseError has the same id and its text contains the inner prefix. With id r1, "save: <r1>
// no file" becomes "<r1> save: no file". Prefixes with another id stay.
std::string BaseError::Message() const {
  std::string prefix = "<" + f_.request_id + "> ";
  std::string text = f_.internal_error.Message();
  std::string cleaned;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(prefix, pos);
    if (at == std::string::npos) break;
    cleaned.append(text, pos, at - pos);
    pos = at + prefix.size();
  }
  cleaned.append(text, pos, std::string::npos);
  return prefix + cleaned;
}

// Skips `internal_error` itself, whose text Message already shows, and gives the one error it
// wraps. With none or several wrapped, the list is empty.
std::vector<Error> BaseError::Unwrapped() const {
  std::vector<Error> inner = f_.internal_error.Unwrapped();
  if (inner.size() != 1) return {};
  return inner;
}

// Builds what the other side of a call receives. The message is the user message, perhaps empty;
// the text of `internal_error` is not sent.
grpc::Status BaseError::GRPCStatus() const {
  google::rpc::Status st;
  st.set_code(static_cast<int32_t>(f_.code));
  st.set_message(f_.user_msg);
  st.mutable_details()->Reserve(static_cast<int>(f_.details.size()) + 2);
  for (const Detail& d : f_.details) {
    // A detail that holds an error has no message to pack, so it is left out.
    if (d.message() == nullptr) continue;
    google::protobuf::Any any;
    if (any.PackFrom(*d.message())) *st.add_details() = std::move(any);
  }
  // Added to every status, so that Make on the receiving side can take over the id.
  google::rpc::RequestInfo info;
  info.set_request_id(f_.request_id);
  if (!st.add_details()->PackFrom(info)) std::abort();
  if (!f_.user_msg.empty()) {
    google::rpc::LocalizedMessage msg;
    msg.set_locale("en-US");
    msg.set_message(f_.user_msg);
    if (!st.add_details()->PackFrom(msg)) std::abort();
  }
  return grpc::Status(f_.code, f_.user_msg, st.SerializeAsString());
}

Error Errors::Make(Error formatted, const std::source_location& caller) const {
  // An inner BaseError lends everything but the text.
  if (const BaseError* inner = As<BaseError>(formatted)) {
    // Code, id, details, user message and location stay those of the inner error, so the location
    // still names the place where the failure was first seen. Without this case, each wrapping
    // would start with a new id and location.
    BaseError::Fields f = inner->fields();
    f.internal_error = std::move(formatted);
    return Error(std::make_shared<BaseError>(std::move(f)));
  }
  BaseError::Fields f;
  f.location.file_path = caller.file_name();
  f.location.line_num = caller.line();
  f.location.func_name =
      caller.function_name()[0] != '\0' ? caller.function_name() : "<unknown>";
  // Called directly from here, because GenerateStackTrace counts on this function's frame being
  // next to its own.
  f.location.stack_trace = GenerateStackTrace();

  if (const StatusProvider* provider = As<StatusProvider>(formatted)) {
    grpc::Status status = provider->GRPCStatus();
    // Stands only when the status carries no RequestInfo; otherwise the loop replaces it with the
    // sender's id.
    f.request_id = request_id_generator_();
    for (Detail& d : StatusDetails(status)) {
      const google::protobuf::Message* m = d.message();
      // Comparing descriptors tells the type, and the cast below relies on it: StatusDetails makes
      // its messages with the generated factory, so they are of the generated class.
      if (m != nullptr &&
          m->GetDescriptor() == google::rpc::RequestInfo::descriptor()) {
        f.request_id =
            static_cast<const google::rpc::RequestInfo*>(m)->request_id();
        continue;
      }
      if (m != nullptr &&
          m->GetDescriptor() == google::rpc::LocalizedMessage::descriptor()) {
        // GRPCStatus adds the request id and the localized message again from the fields. Kept
        // among the details, they would be doubled with every call passed through.
        continue;
      }
      f.details.push_back(std::move(d));
    }
    f.code = status.error_code();
    f.user_msg = status.error_message();
    // Moved last, since `provider` points into the error that `formatted` holds.
    f.internal_error = std::move(formatted);
    return Error(std::make_shared<BaseError>(std::move(f)));
  }

  // Checked before cancellation, so an error that wraps both gets DEADLINE_EXCEEDED.
  if (Is(formatted, ContextDeadlineExceeded())) {
    f.code = grpc::StatusCode::DEADLINE_EXCEEDED;
  } else if (Is(formatted, ContextCanceled())) {
    f.code = grpc::StatusCode::CANCELLED;
  } else {
    f.code = grpc::StatusCode::INTERNAL;
  }
  f.internal_error = std::move(formatted);
  f.request_id = request_id_generator_();
  return Error(std::make_shared<BaseError>(std::move(f)));
}

namespace {

// Looks only at the outermost error: one that merely wraps a BaseError comes back unchanged. The
// change is made on a copy, so other holders of the error do not see it.
template <typename Change>
Error CopyWith(const Error& err, Change change) {
  const auto* base = dynamic_cast<const BaseError*>(err.get());
  if (base == nullptr) return err;
  BaseError::Fields f = base->fields();
  change(f);
  return Error(std::make_shared<BaseError>(std::move(f)));
}

}  // namespace

Error WithCode(const Error& err, grpc::StatusCode code) {
  return CopyWith(err, [&](BaseError::Fields& f) { f.code = code; });
}

// Replaces the details already there; it does not add to them.
Error WithDetails(const Error& err, std::vector<Detail> details) {
  return CopyWith(
      err, [&](BaseError::Fields& f) { f.details = std::move(details); });
}

Error WithUserMsg(const Error& err, std::string msg) {
  return CopyWith(err, [&](BaseError::Fields& f) {
    // The first message stays: after "no such rule", a later "upload failed" changes nothing, so
    // the code nearest to the failure has its say.
    if (f.user_msg.empty()) f.user_msg = std::move(msg);
  });
}

// Searches the wrapped errors too; without a BaseError among them the location is empty.
LocationData LocationOf(const Error& err) {
  const BaseError* base = As<BaseError>(err);
  return base == nullptr ? LocationData{} : base->location();
}

grpc::Status GRPCStatusOf(const Error& err) {
  if (err.ok()) return grpc::Status::OK;
  // The status found may belong to a wrapped error, and text added around it is then not in the
  // result. Only an error with no status inside becomes UNKNOWN with its full text.
  if (const StatusProvider* p = As<StatusProvider>(err)) {
    return p->GRPCStatus();
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

Error FromGRPCStatus(const grpc::Status& status) {
  // A successful status becomes OK, so the result of a call can be passed in without a check.
  if (status.ok()) return OK();
  return Error(std::make_shared<StatusError>(status));
}

// Decodes the details in their order. An entry that cannot be decoded becomes an error in its
// place, so the others are still returned; if the whole block cannot be parsed, one error is the
// only entry.
std::vector<Detail> StatusDetails(const grpc::Status& status) {
  std::vector<Detail> out;
  if (status.error_details().empty()) return out;
  google::rpc::Status st;
  if (!st.ParseFromString(status.error_details())) {
    out.emplace_back(New("proto: cannot parse invalid wire-format data"));
    return out;
  }
  // Knows only the message types compiled into this program, so a detail of another type ends in
  // the "not linked in" error below.
  const google::protobuf::DescriptorPool* pool =
      google::protobuf::DescriptorPool::generated_pool();
  google::protobuf::MessageFactory* factory =
      google::protobuf::MessageFactory::generated_factory();
  for (const google::protobuf::Any& any : st.details()) {
    std::string type = TypeNameOfURL(any.type_url());
    const google::protobuf::Descriptor* desc =
        pool->FindMessageTypeByName(type);
    const google::protobuf::Message* proto =
        desc == nullptr ? nullptr : factory->GetPrototype(desc);
    if (proto == nullptr) {
      out.emplace_back(Errorf(
          "proto: not found: message type \"{}\" is not linked in", type));
      continue;
    }
    std::shared_ptr<google::protobuf::Message> m(proto->New());
    // The new message has the type named in the URL, so a failure here means that the bytes do not
    // fit it.
    if (!any.UnpackTo(m.get())) {
      out.emplace_back(
          Errorf("proto: cannot parse invalid wire-format data ({})", type));
      continue;
    }
    out.emplace_back(std::shared_ptr<const google::protobuf::Message>(m));
  }
  return out;
}

std::string CodeName(grpc::StatusCode code) {
  // The position is the numeric code, 0 to 16, so the order must not change.
  static constexpr const char* kNames[] = {"OK",
                                           "Canceled",
                                           "Unknown",
                                           "InvalidArgument",
                                           "DeadlineExceeded",
                                           "NotFound",
                                           "AlreadyExists",
                                           "PermissionDenied",
                                           "ResourceExhausted",
                                           "FailedPrecondition",
                                           "Aborted",
                                           "OutOfRange",
                                           "Unimplemented",
                                           "Internal",
                                           "Unavailable",
                                           "DataLoss",
                                           "Unauthenticated"};
  int n = static_cast<int>(code);
  // Codes outside the table keep their number: 20 gives "Code(20)" and -1 gives "Code(-1)".
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return "Code(" + std::to_string(n) + ")";
}

}  // namespace kelto::errors
