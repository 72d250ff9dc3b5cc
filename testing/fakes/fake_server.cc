/*
 * Runs an in-process gRPC server that answers calls from a script and records them for the test. A
 * call enters through HandleUnary or HandleServerStream, which pass a sending function to Answer;
 * Answer has Take record the call and pick a reply, sends it, and has End close the record. A
 * queued reply goes first, then a handler, and without either the call is UNIMPLEMENTED. `mu_`
 * guards the script, handlers and records, and `changed_` wakes the waiting methods when a record
 * changes. Services must be added before `Start`, and leftovers become test failures in the
 * destructor.
 */
#include "testing/fakes/fake_server.h"

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace kelto::fakes {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;

// Waits `delay`, in short steps so that a cancelled call is noticed early.
// Returns false when the call was cancelled meanwhile.
bool Wait(grpc::ServerContext* context, std::chrono::milliseconds delay) {
  // The steady clock keeps the wait right when the system time changes. A delay of zero skips the
  // loop and just checks for cancellation; 12 ms takes about three sleeps of 5 ms, so a wait can
  // run slightly over.
  auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (context->IsCancelled()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !context->IsCancelled();
}

}  // namespace

std::string MethodPath(std::string_view service_full_name,
                       std::string_view method) {
  // The leading slash and the single slash between the parts give the path form gRPC uses on the
  // wire: "a.B" and "Get" become "/a.B/Get".
  return fmt::format("/{}/{}", service_full_name, method);
}

std::vector<std::string> RecordedCall::MetadataValues(
    std::string_view key) const {
  std::vector<std::string> values;
  // A client may send one key several times, so the whole range is returned; an absent key gives
  // an empty vector.
  auto [begin, end] = metadata.equal_range(std::string(key));
  for (auto it = begin; it != end; ++it) values.push_back(it->second);
  return values;
}

void RecordedCall::ReportTypeMismatch(const std::string& wanted) const {
  // The null check lets a record without a request be reported too, where asking it for a
  // descriptor would crash.
  ADD_FAILURE() << "fake: the request of " << method << " is "
                << (request ? request->GetDescriptor()->full_name() : "absent")
                << ", not " << wanted;
}

// Copies the message, so the caller may change or destroy its own afterwards. The status keeps its
// default value.
Reply Reply::Ok(const Message& response) {
  Reply reply;
  reply.messages_.push_back(Clone(response));
  return reply;
}

Reply Reply::Error(grpc::StatusCode code, std::string message) {
  Reply reply;
  reply.status_ = grpc::Status(code, std::move(message));
  return reply;
}

// The `&&` on this and the next two methods lets them chain on a temporary, as in
// `Reply::Ok(m).Compressed().WithDelay(d)`; a named reply has to be passed through `std::move`.
Reply Reply::Compressed() && {
  compressed_ = true;
  return std::move(*this);
}

Reply Reply::WithDelay(std::chrono::milliseconds delay) && {
  delay_ = delay;
  return std::move(*this);
}

Reply Reply::WithPauses(std::vector<std::chrono::milliseconds> pauses) && {
  pauses_ = std::move(pauses);
  return std::move(*this);
}

// `New` creates an object of the message's real type although just the base class is known here.
// The result is shared as const, so copies of a reply can point to one message without changing
// it.
std::shared_ptr<const Message> Reply::Clone(const Message& m) {
  std::shared_ptr<Message> copy(m.New());
  copy->CopyFrom(m);
  return copy;
}

FakeServer::FakeServer() = default;

// Stops first, so no call can still take a reply or add a record while the problems are collected.
// A derived class whose handlers use its own members must call `Stop` in its own destructor,
// because those members are gone by now.
FakeServer::~FakeServer() {
  Stop();
  for (const std::string& problem : Problems()) ADD_FAILURE() << problem;
}

errors::Error FakeServer::Start(
    const std::vector<std::pair<std::string, int>>& args,
    const std::string& unix_socket) {
  grpc::ServerBuilder builder;
  for (const auto& [name, value] : args) {
    builder.AddChannelArgument(name, value);
  }
  // Port 0 asks the system for a free port, so tests running in parallel do not collide. The
  // chosen port is written to `port_` during BuildAndStart, not by AddListeningPort.
  const std::string listen =
      unix_socket.empty() ? "127.0.0.1:0" : "unix:" + unix_socket;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port_);
  for (auto& service : services_) builder.RegisterService(service.get());
  server_ = builder.BuildAndStart();
  // The library leaves the port 0 when nothing listens, local socket or not.
  if (server_ == nullptr || port_ == 0) {
    server_.reset();
    port_ = 0;
    return errors::New("fake: cannot start a gRPC server on " +
                       (unix_socket.empty() ? "127.0.0.1" : listen));
  }
  unix_socket_ = unix_socket;
  return errors::OK();
}

void FakeServer::Stop() {
  // Makes a second call harmless, as happens when a derived destructor has already stopped the
  // server. `port_` is left as it was, so `address()` still gives the old address after a stop.
  if (server_ == nullptr) return;
  // Calls still running past the deadline are cancelled.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  // Blocks until the running calls have returned. A reply with a delay of 10 s is cancelled after
  // the 2 s above, and its `Wait` notices within about 5 ms.
  server_->Wait();
  server_.reset();
}

std::string FakeServer::address() const {
  // Port 0 means the server never started, and this is tested first so that the unix form also
  // comes out empty then.
  if (port_ == 0) return "";
  if (!unix_socket_.empty()) return "unix:" + unix_socket_;
  return fmt::format("127.0.0.1:{}", port_);
}

std::shared_ptr<grpc::Channel> FakeServer::NewChannel() const {
  // Straight to the loopback server, whatever proxy the environment names.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Creating a channel does not connect yet, so a server that is not running shows up at the first
  // call.
  return grpc::CreateCustomChannel(address(),
                                   grpc::InsecureChannelCredentials(), args);
}

void FakeServer::Script(const std::string& method, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replies queue up per method, first in, first out.
  script_[method].push_back(std::move(reply));
}

void FakeServer::Handle(const std::string& method, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces an earlier handler of the same method. Unlike a scripted reply it is not used up, and
  // leaving it unused is no problem for the destructor.
  handlers_[method] = std::move(handler);
}

// Forgets unused replies and unanswered calls, so the destructor no longer reports them. Handlers
// stay, and so do the recorded calls, whose indexes running calls still need in End.
void FakeServer::ClearScript() {
  std::lock_guard<std::mutex> lock(mu_);
  script_.clear();
  unanswered_.clear();
}

std::vector<RecordedCall> FakeServer::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<RecordedCall> FakeServer::Calls(std::string_view method) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedCall> out;
  for (const RecordedCall& call : calls_) {
    if (call.method == method) out.push_back(call);
  }
  return out;
}

std::vector<std::string> FakeServer::Problems() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> problems;
  for (const auto& [method, replies] : script_) {
    // Take leaves an empty queue in the map after its last reply, so an entry alone does not mean
    // that something was left over.
    if (!replies.empty()) {
      problems.push_back(
          fmt::format("fake: {} scripted replies for {} were never used",
                      replies.size(), method));
    }
  }
  for (const std::string& method : unanswered_) {
    problems.push_back(
        fmt::format("fake: a call of {} found no scripted reply", method));
  }
  return problems;
}

std::vector<RecordedCall> FakeServer::AwaitEnded(
    std::string_view method, size_t count,
    std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait releases `mu_`, which lets End finish calls meanwhile. The result of the wait is
  // ignored: on a timeout the calls so far are returned, some perhaps not ended, so the caller has
  // to check what it got.
  changed_.wait_for(lock, limit, [&] {
    size_t ended = 0;
    for (const RecordedCall& call : calls_) {
      ended += call.method == method && call.ended;
    }
    return ended >= count;
  });
  std::vector<RecordedCall> out;
  for (const RecordedCall& call : calls_) {
    if (call.method == method) out.push_back(call);
  }
  return out;
}

bool FakeServer::AwaitOverlap(const RecordedCall& call, size_t count,
                              std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    // Looks up the live record by index, because the caller's `call` is a copy whose `overlap` no
    // longer changes. A handler can use this to hold its call until `count` calls run together; it
    // gets false on a timeout.
    return call.index < calls_.size() && calls_[call.index].overlap >= count;
  });
}

// Each record keeps the highest overlap it ever saw, so the maximum is right even after the calls
// have ended. A method without calls gives 0.
size_t FakeServer::PeakInFlight(std::string_view method) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t peak = 0;
  for (const RecordedCall& call : calls_) {
    if (call.method == method) peak = std::max(peak, call.overlap);
  }
  return peak;
}

// Records the call before looking for a reply, so an unanswered call shows up in `Calls` too.
// Returns false when there is neither a queued reply nor a handler.
bool FakeServer::Take(grpc::ServerContext* context, const std::string& method,
                      const Message& request, size_t* index, Reply* reply) {
  RecordedCall call;
  call.method = method;
  std::shared_ptr<Message> copy(request.New());
  copy->CopyFrom(request);
  call.request = std::move(copy);
  // Copied by length, since gRPC's string references need not end in a null character and belong
  // to the call's context.
  for (const auto& [key, value] : context->client_metadata()) {
    call.metadata.emplace(std::string(key.data(), key.size()),
                          std::string(value.data(), value.size()));
  }

  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    call.index = calls_.size();
    *index = call.index;
    calls_.push_back(call);
    // Every call of the method in flight now overlaps all the others.
    std::vector<RecordedCall*> in_flight;
    // The new call is already in `calls_`, so it counts itself. With A and B running, C raises all
    // three to 3; if A and B then end and D arrives, two are in flight: D gets 2 and C keeps its
    // 3. The pointers stay valid because `calls_` does not grow in this block.
    for (RecordedCall& other : calls_) {
      if (other.method == method && !other.ended) in_flight.push_back(&other);
    }
    for (RecordedCall* other : in_flight) {
      other->overlap = std::max(other->overlap, in_flight.size());
    }
    call.overlap = calls_.back().overlap;
    changed_.notify_all();
    auto scripted = script_.find(method);
    if (scripted != script_.end() && !scripted->second.empty()) {
      *reply = std::move(scripted->second.front());
      scripted->second.pop_front();
      return true;
    }
    auto found = handlers_.find(method);
    if (found == handlers_.end()) {
      unanswered_.push_back(method);
      return false;
    }
    // Copied out so that it can run after the lock is released, even if `Handle` replaces it
    // meanwhile.
    handler = found->second;
  }
  // The handler runs unlocked: it may script or inspect the fake itself.
  *reply = handler(call);
  return true;
}

// Runs before Answer returns the status, so a client that has received the final status finds its
// call marked as ended. A client that cancels may return sooner, which is when AwaitEnded is
// needed.
void FakeServer::End(size_t index, const Outcome& outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_[index].ended = true;
  calls_[index].cancelled = outcome.cancelled;
  calls_[index].sent = outcome.sent;
  changed_.notify_all();
}

grpc::Status FakeServer::Cancelled(Outcome& outcome) {
  outcome.cancelled = true;
  return grpc::Status(grpc::StatusCode::CANCELLED, "fake: call cancelled");
}

// Tells both sides: the test gets a failure, and the client gets INTERNAL with the same text
// instead of waiting for a reply.
grpc::Status FakeServer::Mismatch(const std::string& method,
                                  const Message& scripted,
                                  const Descriptor* wanted) {
  std::string text = fmt::format(
      "fake: the reply scripted for {} is {}, the method sends {}", method,
      scripted.GetDescriptor()->full_name(), wanted->full_name());
  ADD_FAILURE() << text;
  return grpc::Status(grpc::StatusCode::INTERNAL, text);
}

grpc::Status FakeServer::Answer(
    grpc::ServerContext* context, const std::string& method,
    const Message& request,
    const std::function<grpc::Status(const Reply&, Outcome&)>& send) {
  size_t index = 0;
  Reply reply;
  Outcome outcome;
  grpc::Status status;
  if (!Take(context, method, request, &index, &reply)) {
    status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          "fake: no reply scripted for " + method);
  } else {
    // Must be set before `send`, because the compression choice travels in the headers that go out
    // with the first message.
    if (reply.compressed()) {
      context->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    }
    status = send(reply, outcome);
  }
  // Reached with and without a reply, so a call recorded by Take does not stay in flight and raise
  // the overlap of later calls.
  End(index, outcome);
  return status;
}

grpc::Status FakeServer::HandleUnary(grpc::ServerContext* context,
                                     const std::string& method,
                                     const Message& request,
                                     Message* response) {
  return Answer(
      context, method, request, [&](const Reply& reply, Outcome& outcome) {
        if (!Wait(context, reply.PauseBefore(0))) {
          return Cancelled(outcome);
        }
        if (reply.messages().size() > 1) {
          std::string text =
              fmt::format("fake: {} replies with one message, {} were scripted",
                          method, reply.messages().size());
          ADD_FAILURE() << text;
          return grpc::Status(grpc::StatusCode::INTERNAL, text);
        }
        if (!reply.messages().empty()) {
          const Message& scripted = *reply.messages().front();
          // `CopyFrom` needs both messages to be of one type, so the descriptors are compared
          // first. Generated types have one descriptor each, which makes comparing pointers
          // enough.
          if (scripted.GetDescriptor() != response->GetDescriptor()) {
            return Mismatch(method, scripted, response->GetDescriptor());
          }
          response->CopyFrom(scripted);
          outcome.sent = 1;
        }
        // An error reply has no message and comes straight here, leaving `response` untouched and
        // `sent` unset.
        return reply.status();
      });
}

grpc::Status FakeServer::HandleServerStream(
    grpc::ServerContext* context, const std::string& method,
    const Message& request, const Descriptor* response_type,
    const std::function<bool(const Message&)>& write) {
  return Answer(context, method, request,
                [&](const Reply& reply, Outcome& outcome) {
                  // `outcome.sent` is both the count and the index of the next pause: with three
                  // messages, pauses 0 to 2 come before the messages and pause 3 before the
                  // status. A failed `write` means the client can take no more, so it counts as
                  // cancelled, and `sent` keeps the number written until then.
                  for (const auto& message : reply.messages()) {
                    if (message->GetDescriptor() != response_type) {
                      return Mismatch(method, *message, response_type);
                    }
                    if (!Wait(context, reply.PauseBefore(outcome.sent)) ||
                        !write(*message)) {
                      return Cancelled(outcome);
                    }
                    ++outcome.sent;
                  }
                  if (!Wait(context, reply.PauseBefore(outcome.sent))) {
                    return Cancelled(outcome);
                  }
                  return reply.status();
                });
}

}  // namespace kelto::fakes
