// A fake HTTP intake server for tests and the local test platform.
//
// It serves the instruction endpoint ("<base>/v2021.05/upload") and an
// upload endpoint ("/upload/<n>") on 127.0.0.1 with an ephemeral port.
// Replies to both can be scripted per request; without a script the
// instruction endpoint answers 200 with one "UPLOAD" instruction that points
// at its own upload endpoint, and the upload endpoint answers 200.
// Uploaded files are hashed while they stream in, never buffered whole.
#ifndef KELTO_TESTING_HTTPFAKE_INTAKE_SERVER_H_
#define KELTO_TESTING_HTTPFAKE_INTAKE_SERVER_H_

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  std::map<std::string, std::string> headers;
  std::string content_type;
  std::map<std::string, std::string> fields;
  std::string file_field;
  std::string file_name;
  uint64_t size = 0;
  std::string sha256;  // hex digest of the file part
  bool complete = false;
};

class FakeIntakeServer {
 public:
  FakeIntakeServer();
  ~FakeIntakeServer();

  // Starts serving; `base_path` is put in front of "/v2021.05/upload".
  // `port` 0 picks a free port.
  bool Start(const std::string& base_path = "", int port = 0);
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" plus the base path.
  std::string BaseURL() const;
  std::string UploadURL() const;

  void ScriptInstruction(FakeReply reply);
  void ScriptUpload(FakeReply reply);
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
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<FakeReply> instruction_script_;
  std::deque<FakeReply> upload_script_;
  std::vector<InstructionRequest> instructions_;
  std::vector<UploadRecord> uploads_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_HTTPFAKE_INTAKE_SERVER_H_
