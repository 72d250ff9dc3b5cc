// A fake HTTP intake server for tests and the local test platform.
//
// It serves the instruction endpoint ("<base>/v2021.05/upload") and an
// upload endpoint ("/upload/<n>") on 127.0.0.1 with an ephemeral port.
// Replies to both can be scripted per request; without a script the
// instruction endpoint answers 200 with one "UPLOAD" instruction that points
// at its own upload endpoint, and the upload endpoint answers 200.
// Uploaded files are hashed while they stream in, never buffered whole,
// unless their content is asked for (`KeepContent`). A server that judges
// each instruction request by its body answers them itself
// (`AnswerInstructions`).
#ifndef KELTO_TESTING_HTTPFAKE_INTAKE_SERVER_H_
#define KELTO_TESTING_HTTPFAKE_INTAKE_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
struct Response;
}

namespace kelto::testutil {

// One scripted reply.
struct FakeReply {
  int status = 200;
  // The body; for the instruction endpoint "{upload}" is replaced by the
  // URL of the fake's own upload endpoint.
  std::string body;
  // Wait this long before replying.
  std::chrono::milliseconds delay{0};
  // Close the connection without a reply.
  bool reset = false;
  // For uploads: stop reading the body once this many bytes of the file
  // part have arrived, then wait `delay` (a stall mid-body). -1: read all.
  int64_t stall_after = -1;
  // Extra headers of the reply (a redirect's "Location", say).
  std::map<std::string, std::string> headers;
  // Send the body one byte at a time with this pause between bytes.
  std::chrono::milliseconds trickle{0};
  // Promise the whole body but send only this many bytes of it, then close
  // the connection (a reply cut short). -1: send it all.
  int64_t cut_after = -1;
  // For the instruction endpoint: runs once the request has arrived, before
  // the reply (and its delay) goes out.
  std::function<void()> before_reply;
};

// Random faults on top of the scripts: each instruction request and each
// upload that no script answers fails with the given probability, with a
// 500 or a connection reset (`reset_share` of the failures). The decisions
// come from a generator seeded with `seed`.
struct FaultRates {
  double instruction = 0;
  double upload = 0;
  double reset_share = 0.5;
  uint64_t seed = 1;
};

// How many faults the fake injected.
struct FaultCounts {
  int instruction_500 = 0;
  int instruction_reset = 0;
  int upload_500 = 0;
  int upload_reset = 0;
};

// What the fake saw of one instruction request.
struct InstructionRequest {
  std::string path;
  std::string content_type;
  std::string body;
};

// What the fake saw of one upload.
struct UploadRecord {
  std::string path;
  std::string method;
  // The request's headers as they arrived, a repeated name once per line.
  std::multimap<std::string, std::string> headers;
  std::string content_type;
  std::map<std::string, std::string> fields;
  std::string file_field;
  std::string file_name;
  uint64_t size = 0;
  std::string sha256;  // hex digest of the file part
  bool complete = false;
  // The status the fake answered with; 0 for a reset connection.
  int reply_status = 0;
};

class FakeIntakeServer {
 public:
  FakeIntakeServer();
  ~FakeIntakeServer();

  // Serves HTTPS with this certificate chain and key (PEM files) instead of
  // plain HTTP; call before `Start`.
  void UseTls(std::string cert_file, std::string key_file);
  // Starts serving; `base_path` is put in front of "/v2021.05/upload".
  // `port` 0 picks a free port.
  bool Start(const std::string& base_path = "", int port = 0);
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS) plus the base path.
  std::string BaseURL() const;
  std::string UploadURL() const;

  void ScriptInstruction(FakeReply reply);
  void ScriptUpload(FakeReply reply);
  // Injects random faults from now on.
  void InjectFaults(const FaultRates& rates);
  FaultCounts InjectedFaults();
  // Holds each upload's reply, once its body has arrived, until `count`
  // uploads have been in flight at once or `bound` has passed since this
  // call: a client's parallel uploads then overlap however slowly it is
  // scheduled, and one more than it may send at once would be counted
  // beside those held.
  void HoldUploadsUntilInFlight(int count, std::chrono::milliseconds bound);
  // Worker threads of the server (default 32); call before `Start`.
  void SetThreads(int threads) { threads_ = threads; }
  // Calls `keep` with the record and the file part's bytes of each upload
  // that arrived whole and was answered 200, before the reply goes out: a
  // client that saw its upload succeed finds the content kept. Uploads are
  // then buffered whole. Call before `Start`.
  void KeepContent(
      std::function<void(const UploadRecord&, std::string content)> keep) {
    keep_content_ = std::move(keep);
  }
  // Calls `answer` with each instruction request that neither a script
  // nor a fault answers, and replies with what it returns (its body as a
  // script's); with the default instruction when it returns nothing. Call
  // before `Start`.
  void AnswerInstructions(
      std::function<std::optional<FakeReply>(const InstructionRequest&)>
          answer) {
    answer_instructions_ = std::move(answer);
  }
  // The default instruction reply: one UPLOAD instruction.
  static std::string UploadInstructionBody(const std::string& upload_url,
                                           const std::string& extra = "");

  std::vector<InstructionRequest> Instructions();
  std::vector<UploadRecord> Uploads();
  int MaxInFlightUploads() const { return max_in_flight_.load(); }
  size_t UnconsumedScripts();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string base_path_;
  std::string cert_file_;
  std::string key_file_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<FakeReply> instruction_script_;
  std::deque<FakeReply> upload_script_;
  std::vector<InstructionRequest> instructions_;
  std::vector<UploadRecord> uploads_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  int threads_ = 32;
  std::function<void(const UploadRecord&, std::string)> keep_content_;
  std::function<std::optional<FakeReply>(const InstructionRequest&)>
      answer_instructions_;
  FaultRates rates_;
  uint64_t rng_state_ = 0;
  FaultCounts fault_counts_;
  // Stalls and delays end early once the server stops.
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  // The hold of `HoldUploadsUntilInFlight`; `in_flight_cv_` tells of a new
  // peak (and of the stop).
  int hold_count_ = 0;
  std::chrono::steady_clock::time_point hold_until_;
  std::condition_variable in_flight_cv_;

  // Draws a fault for the next request (mu_ held): 0 none, else the status
  // (500) or -1 for a reset.
  int DrawFault(double rate);
  // Waits `d` or until `Stop`; false once the server stops.
  bool Wait(std::chrono::milliseconds d);
  // Fills `res` with the scripted reply's status, headers and body, sent as
  // `reply` says (whole, trickled or cut short).
  void SetReply(const FakeReply& reply, const std::string& content_type,
                httplib::Response& res);
};

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_HTTPFAKE_INTAKE_SERVER_H_
