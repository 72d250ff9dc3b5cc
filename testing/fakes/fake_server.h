// An in-process gRPC server for tests, with scripted replies.
//
// A `FakeServer` listens on 127.0.0.1 on a port the system picks (or on a
// local socket) and serves the fake services added to it (see
// fake_service.h). Every call is recorded with its method path, request
// and metadata, then answered from the replies scripted for its method, in
// the order they were scripted:
//
//   FakeFrontend fake;
//   fake.Script(FakeFrontend::Path("Tags/CreateTag"), Reply::Ok(tag));
//   fake.Script(FakeFrontend::Path("Objects/GetObject"),
//               Reply::Stream(chunks, grpc::Status(grpc::StatusCode::INTERNAL,
//                                                  "disk on fire")));
//   ... run the code under test against fake.address() ...
//   EXPECT_EQ(fake.Calls().size(), 2);
//
// Once a method's scripted replies are used up, its handler (if any) answers;
// a call with neither fails with UNIMPLEMENTED. When the server is
// destroyed, every scripted reply that was never used and every call that
// found no reply is reported as a test failure.
#ifndef KELTO_TESTING_FAKES_FAKE_SERVER_H_
#define KELTO_TESTING_FAKES_FAKE_SERVER_H_

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"

namespace kelto::fakes {

// One call as the fake server received it.
struct RecordedCall {
  // The full method path, as
  // "/orrindale.plinthwork.frontend.api.Tags/CreateTag".
  std::string method;
  std::shared_ptr<const google::protobuf::Message> request;
  // The call's metadata, the transport's own entries (user-agent, ...)
  // included.
  std::multimap<std::string, std::string> metadata;
  // Its place in `FakeServer::Calls()`.
  size_t index = 0;
  // The most calls of its method that the fake answered at once while it
  // answered this one, this one included.
  size_t overlap = 1;
  // Whether the fake has finished answering the call (its status may still
  // be on the way).
  bool ended = false;
  // Whether the client cancelled the call before the fake finished it.
  bool cancelled = false;
  // How many messages the fake sent on the call.
  size_t sent = 0;

  // The request as its concrete type; fails the test on a type mismatch.
  template <typename T>
  T RequestAs() const {
    T out;
    if (request == nullptr || request->GetDescriptor() != T::descriptor()) {
      ReportTypeMismatch(T::descriptor()->full_name());
      return out;
    }
    out.CopyFrom(*request);
    return out;
  }
  // The values of metadata entry `key`, in arrival order.
  std::vector<std::string> MetadataValues(std::string_view key) const;

 private:
  void ReportTypeMismatch(const std::string& wanted) const;
};

// What the fake answers to one call: the messages it sends (one for a
// unary method; any number for a server stream), then the final status.
class Reply {
 public:
  // A unary call's success with `response`.
  static Reply Ok(const google::protobuf::Message& response);
  // A failure with `code` and `message` and nothing sent before it.
  static Reply Error(grpc::StatusCode code, std::string message);
  // A server stream sending `messages` in order, then ending with `end`.
  template <typename M>
  static Reply Stream(const std::vector<M>& messages,
                      grpc::Status end = grpc::Status::OK) {
    Reply reply;
    for (const M& m : messages) reply.messages_.push_back(Clone(m));
    reply.status_ = std::move(end);
    return reply;
  }

  // Waits `delay` before each message sent and before the final status. A
  // call whose client gives up while the fake waits ends as cancelled.
  Reply WithDelay(std::chrono::milliseconds delay) &&;
  // Waits `pauses[i]` before message i, and `pauses[messages().size()]`
  // before the final status, instead of the delay of `WithDelay`, which
  // stays for those past the end of `pauses`.
  Reply WithPauses(std::vector<std::chrono::milliseconds> pauses) &&;
  // Sends the messages gzip-compressed, whatever the client accepts.
  Reply Compressed() &&;

  const std::vector<std::shared_ptr<const google::protobuf::Message>>&
  messages() const {
    return messages_;
  }
  const grpc::Status& status() const { return status_; }
  // The wait before message `i`; `i` == messages().size() is the status.
  std::chrono::milliseconds PauseBefore(size_t i) const {
    return i < pauses_.size() ? pauses_[i] : delay_;
  }
  bool compressed() const { return compressed_; }

 private:
  static std::shared_ptr<const google::protobuf::Message> Clone(
      const google::protobuf::Message& m);

  std::vector<std::shared_ptr<const google::protobuf::Message>> messages_;
  grpc::Status status_;
  std::chrono::milliseconds delay_{0};
  std::vector<std::chrono::milliseconds> pauses_;
  bool compressed_ = false;
};

// Answers calls of one method once its scripted replies are used up.
using Handler = std::function<Reply(const RecordedCall& call)>;

class FakeServer {
 public:
  FakeServer();
  // Stops the server and reports unused replies and unanswered calls.
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Adds a fake service, made as `Service(*this)`; only before `Start`.
  template <typename Service>
  Service& AddService() {
    auto service = std::make_unique<Service>(*this);
    Service& ref = *service;
    services_.push_back(std::move(service));
    return ref;
  }

  // Starts listening on 127.0.0.1 on a free port, or on the local socket
  // `unix_socket` (a path) when given, with the server's channel arguments
  // `args` (name and value).
  errors::Error Start(const std::vector<std::pair<std::string, int>>& args = {},
                      const std::string& unix_socket = "");
  // Stops accepting calls, cancels those in flight and waits for them.
  void Stop();

  // "127.0.0.1:<port>", or "unix:<path>" on a local socket; empty before
  // `Start`.
  std::string address() const;
  // A new plaintext channel to the server.
  std::shared_ptr<grpc::Channel> NewChannel() const;

  // Queues `reply` for the next call of `method` (a full method path).
  void Script(const std::string& method, Reply reply);
  // Lets `handler` answer the calls of `method` that find no scripted reply.
  void Handle(const std::string& method, Handler handler);
  // Drops every scripted reply not used yet and forgets the calls that
  // found none, for tests that leave them on purpose.
  void ClearScript();

  // Every call so far, in arrival order.
  std::vector<RecordedCall> Calls() const;
  // The calls of `method`, in arrival order.
  std::vector<RecordedCall> Calls(std::string_view method) const;
  // One line per scripted reply not used yet and per call that found no
  // reply.
  std::vector<std::string> Problems() const;

  // Waits until `count` calls of `method` have ended, or for `limit` at
  // most, and returns the calls of `method` as they are then: what a test
  // reads right after the client gave up may not have reached the fake yet.
  std::vector<RecordedCall> AwaitEnded(std::string_view method, size_t count,
                                       std::chrono::milliseconds limit) const;
  // Waits until the fake has answered `call` at once with `count` - 1 other
  // calls of its method, or for `limit` at most; false when the limit came
  // first. A handler that waits so for two holds its call until another
  // one overlaps it.
  bool AwaitOverlap(const RecordedCall& call, size_t count,
                    std::chrono::milliseconds limit) const;
  // The most calls of `method` that the fake has answered at once.
  size_t PeakInFlight(std::string_view method) const;

  // For fake services: answers one unary call.
  grpc::Status HandleUnary(grpc::ServerContext* context,
                           const std::string& method,
                           const google::protobuf::Message& request,
                           google::protobuf::Message* response);
  // For fake services: answers one server-streaming call, sending each
  // message through `write`, which returns false once the stream is broken.
  grpc::Status HandleServerStream(
      grpc::ServerContext* context, const std::string& method,
      const google::protobuf::Message& request,
      const google::protobuf::Descriptor* response_type,
      const std::function<bool(const google::protobuf::Message&)>& write);

 private:
  // Records the call and finds its reply; false when there is none.
  bool Take(grpc::ServerContext* context, const std::string& method,
            const google::protobuf::Message& request, size_t* index,
            Reply* reply);
  // How a call ended, as the fake answered it.
  struct Outcome {
    size_t sent = 0;
    bool cancelled = false;
  };
  // Records the call, finds its reply and lets `send` answer with it; the
  // call ends with what `send` returns.
  grpc::Status Answer(
      grpc::ServerContext* context, const std::string& method,
      const google::protobuf::Message& request,
      const std::function<grpc::Status(const Reply&, Outcome&)>& send);
  void End(size_t index, const Outcome& outcome);
  // The status of a call whose client gave up while the fake answered.
  static grpc::Status Cancelled(Outcome& outcome);
  grpc::Status Mismatch(const std::string& method,
                        const google::protobuf::Message& scripted,
                        const google::protobuf::Descriptor* wanted);

  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  // The local socket's path, when the server listens on one.
  std::string unix_socket_;

  mutable std::mutex mu_;
  // Signalled when a call arrives or ends.
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<Reply>> script_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedCall> calls_;
  std::vector<std::string> unanswered_;
};

// "/<service full name>/<method>".
std::string MethodPath(std::string_view service_full_name,
                       std::string_view method);

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FAKE_SERVER_H_
