/*
 * Sends one detonation request per hash from a bounded set of workers and prints a start line and
 * an outcome line for each. The command's run function reads the flags and the hash list and
 * passes them to DetonateHashes, which fans out over the hash indices and joins the failures into
 * one error. The workers share a line writer, a failure list under a mutex and one record per hash
 * for lines still to be printed. Those records are read without a lock, so only after the fan-out
 * has returned.
 */
#include "cli/internal/objects/detonate.h"

#include <grpc/impl/codegen/grpc_types.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>

#include "api/identifier_ops.h"
#include "base/concurrency/fan_out.h"
#include "base/concurrency/room.h"
#include "base/concurrency/thread.h"
#include "base/text/strutils/terminal.h"
#include "cli/internal/library_start.h"
#include "cli/internal/objects/hash_list.h"
#include "cli/internal/output/line_writer.h"
#include "cli/internal/prepare_workers.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/objects.grpc.pb.h"
#include "rpc/call.h"

#ifndef KELTO_WEB_URL
#define KELTO_WEB_URL "https://app.kelto.example"
#endif

namespace kelto::objects {

namespace fe = ::orrindale::plinthwork::frontend::api;
using cli::framework::Command;

namespace {

// What one detonation call at a time takes: its worker, with its stack, and
// the call's reply as the library receives it and as it is read, each at
// most as large as the library receives (4 MiB).
constexpr concurrency::SlotNeeds kDetonateSlot = {
    .threads = 1,
    .address_space = concurrency::kThreadAddressSpace +
                     2 * GRPC_DEFAULT_MAX_RECV_MESSAGE_LENGTH,
};

// Holds at least one error, since JoinErrors returns success for an empty list. The text is built
// anew on each call of Message.
class JoinedError : public errors::ErrorObject {
 public:
  explicit JoinedError(std::vector<errors::Error> errs)
      : errs_(std::move(errs)) {}
  std::string Message() const override {
    if (errs_.size() == 1) {
      return fmt::format("1 error occurred:\n\t* {}\n\n", errs_[0]);
    }
    std::string items;
    for (size_t i = 0; i < errs_.size(); ++i) {
      // The separator goes before each item but the first: "a" and "b" give "* a\n\t* b", and the
      // format below adds the leading tab and the closing blank line.
      if (i > 0) items += "\n\t";
      items += fmt::format("* {}", errs_[i]);
    }
    return fmt::format("{} errors occurred:\n\t{}\n\n", errs_.size(), items);
  }
  std::vector<errors::Error> Unwrapped() const override { return errs_; }

 private:
  std::vector<errors::Error> errs_;
};

// The digest kind is inferred from the text, so a hash such as "abcd" fails before a request is
// sent, and its error lacks the "client.CreateDetonation" prefix that a refused call gets.
errors::Error TriggerDetonation(const cli::CallAuth& auth,
                                grpc::ChannelInterface& channel,
                                const std::string& hash) {
  ASSIGN_OR_RETURN(orrindale::api::ObjectId id,
                   api::ObjectIdFromInferredHash(hash));
  fe::CreateDetonationRequest request;
  *request.mutable_detonation()->mutable_object_id() = std::move(id);
  auto context = auth.NewContext();
  auto reply =
      rpc::Call(channel, KELTO_RPC_METHOD(fe::Objects, CreateDetonation),
                *context, request);
  if (!reply.ok()) {
    return errors::Errorf("client.CreateDetonation({}): {}", hash,
                          reply.error());
  }
  return errors::OK();
}

// Takes the same path as TriggerDetonation, but the identifier sits directly in the request. The
// detonation in the reply is neither returned nor printed: success means only that the call was
// answered without an error.
errors::Error RetrieveDetonation(const cli::CallAuth& auth,
                                 grpc::ChannelInterface& channel,
                                 const std::string& hash) {
  ASSIGN_OR_RETURN(orrindale::api::ObjectId id,
                   api::ObjectIdFromInferredHash(hash));
  fe::GetDetonationRequest request;
  *request.mutable_object_id() = std::move(id);
  auto context = auth.NewContext();
  auto reply = rpc::Call(channel, KELTO_RPC_METHOD(fe::Objects, GetDetonation),
                         *context, request);
  if (!reply.ok()) {
    return errors::Errorf("client.GetDetonation({}): {}", hash, reply.error());
  }
  return errors::OK();
}

errors::Error ObjectsDetonate(cli::Settings& settings, Command& cmd,
                              const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(bool retrieve, cmd.GetBool("retrieve"));
  ASSIGN_OR_RETURN(int parallel, settings.GetParallel());
  // `work` holds what DetonateHashes takes by reference, so it must live until that call returns.
  ASSIGN_OR_RETURN(HashWork work, PrepareHashWork(settings, cmd, args));
  return DetonateHashes(work.auth, *work.channel, work.hashes, retrieve,
                        parallel, cmd.Out(), cmd.Err());
}

}  // namespace

std::string DetonationReportLink(const std::string& hash) {
  std::string base = KELTO_WEB_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/object/" + hash + "?object-tab=detonation";
}

errors::Error DetonateHashes(const cli::CallAuth& auth,
                             grpc::ChannelInterface& channel,
                             const std::vector<std::string>& hashes,
                             bool retrieve, int parallel, std::ostream& out,
                             std::ostream& err) {
  // The workers make one of the calls.
  if (retrieve) {
    cli::PrepareWorkers({}, KELTO_RPC_METHOD(fe::Objects, GetDetonation));
  } else {
    cli::PrepareWorkers({}, KELTO_RPC_METHOD(fe::Objects, CreateDetonation));
  }
  cli::output::LineWriter lines(out);
  // The hash is the user's text, so it is escaped before it reaches the terminal.
  auto start = [&](size_t i) {
    lines.Write(fmt::format("--- {} Detonation for Hash: [{}]\n",
                            retrieve ? "Retrieving" : "Triggering",
                            strutils::TerminalSafe(hashes[i])));
  };
  // The error text can carry the hash and the server's words, so the whole message is escaped, not
  // just the hash.
  auto outcome = [&](size_t i, const errors::Error& e) {
    if (e.ok()) {
      lines.Write("SUCCESS: Report at " +
                  strutils::TerminalSafe(DetonationReportLink(hashes[i])) +
                  "\n");
      return;
    }
    lines.Write(
        fmt::format("FAILURE: {}\n", strutils::TerminalSafe(e.Message())));
  };
  // Made here, so that a worker records what it came to without memory:
  // the failures in the order they came, and the lines that found no
  // memory when they came, printed once every call has ended and given its
  // memory back.
  std::mutex mu;
  std::vector<errors::Error> failures;
  // A hash adds at most one failure, because a worker that gives it back returns before recording
  // anything. The list thus never outgrows this reservation, and adding to it needs no new
  // storage.
  failures.reserve(hashes.size());
  // `outcome` is set only when a line could not be printed; `started` then tells whether the first
  // line is already out, so that it isn't printed twice.
  struct Untold {
    bool started = false;
    std::optional<errors::Error> outcome;
  };
  // Each worker writes only the element of the hash it holds, so these need no lock.
  std::vector<Untold> untold(hashes.size());
  // No more at once than there are hashes.
  const int asked = static_cast<int>(std::min<size_t>(
      std::max(parallel, 1), std::max<size_t>(hashes.size(), 1)));
  // `asked` is at least 1: 8 workers for 3 hashes ask for 3, 0 workers ask for 1, and an empty
  // list asks for 1.
  const concurrency::Room room =
      concurrency::RoomFor(asked, kDetonateSlot, cli::internal::kLibraryBeside);
  if (!room.bound.empty()) {
    cli::output::LineWriter(err).Write(room.Notice(asked));
  }
  concurrency::FanOutGivingBack(
      hashes.size(), room.slots, [&](size_t i, bool last) {
        // Both flags belong to one attempt, so a hash that was given back starts afresh with the
        // next worker.
        bool started = false;
        bool out_of_memory = false;
        // A hash whose call or first line runs out of memory fails alone.
        errors::Error e;
        try {
          start(i);
          // Set only once the line is written: running out of memory in `start` leaves it false,
          // running out during the call leaves it true.
          started = true;
          e = retrieve ? RetrieveDetonation(auth, channel, hashes[i])
                       : TriggerDetonation(auth, channel, hashes[i]);
        } catch (const std::bad_alloc&) {
          e = concurrency::ErrOutOfMemory;
          out_of_memory = true;
        }
        // Without memory for its first line, nothing of the hash was done: it
        // is another worker's to do, while there is another.
        if (out_of_memory && !started && !last)
          return concurrency::Taken::kGiveBack;
        // Recorded before the outcome is printed, so the failure counts in the result even when
        // its line finds no memory.
        if (!e.ok()) {
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back(e);
        }
        try {
          // Reached with `started` false only by the last worker, which has nobody to give the
          // hash back to and so tries the first line again.
          if (!started) {
            start(i);
            started = true;
          }
          outcome(i, e);
        } catch (const std::bad_alloc&) {
          untold[i].started = started;
          // `e` can be moved from here, since `failures` already holds its own copy.
          untold[i].outcome = std::move(e);
        }
        return concurrency::Taken::kDone;
      });
  // Runs on the calling thread in list order, whatever order the calls ended in.
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (!untold[i].outcome) continue;
    if (!untold[i].started) start(i);
    outcome(i, *untold[i].outcome);
  }
  return JoinErrors(std::move(failures));
}

errors::Error JoinErrors(std::vector<errors::Error> errs) {
  if (errs.empty()) return errors::OK();
  return errors::Error(std::make_shared<JoinedError>(std::move(errs)));
}

std::unique_ptr<Command> NewDetonateCmd(cli::Settings& settings) {
  auto cmd = std::make_unique<Command>(
      "detonate [...object_hash256]",
      "This program detonates objects (as identified by their sha256 hash)");
  cmd->Flags()
      .String("file", "f", "",
              "file containing a list of hashes of files to detonate, "
              "separated by newline")
      .MarkFilename();
  cmd->Flags().Bool("retrieve", "r", false,
                    "retrieve detonation from orrindale frontend");
  // `settings` is captured by reference and must outlive the returned command.
  cmd->set_run([&settings](Command& c, const std::vector<std::string>& args) {
    return ObjectsDetonate(settings, c, args);
  });
  return cmd;
}

}  // namespace kelto::objects
