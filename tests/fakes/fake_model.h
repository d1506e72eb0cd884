// A scripted OpenAI-compatible chat-completions server on 127.0.0.1 for the
// real Pi agent to talk to in tests and in the local demo. Every POST to
// /v1/chat/completions is handed to a script that decides the answer: plain
// text, tool calls, an HTTP failure or a stream that stalls until the server
// stops. Answers go out as server-sent events the way Pi's OpenAI client
// reads them. Thread-safe; the script runs on the server's handler threads
// one request at a time.
#ifndef ORVIK_TESTS_FAKES_FAKE_MODEL_H_
#define ORVIK_TESTS_FAKES_FAKE_MODEL_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace fakes {

// What the fake saw in one request.
struct ModelRequest {
  int index = 0;  // 0-based, in arrival order
  nlohmann::json body;
  // Role of the last message ("user", "tool", ...).
  std::string last_role;
  // Text of the last user message (text parts joined).
  std::string last_user_text;
  // Names of the tools offered in "tools".
  std::vector<std::string> tool_names;
};

struct ModelToolCall {
  std::string name;
  std::string arguments;  // JSON text, streamed in pieces
};

// One scripted answer.
struct ModelReply {
  enum class Kind { kText, kToolCalls, kHttpError, kStall };
  Kind kind = Kind::kText;
  std::string text;
  std::vector<ModelToolCall> tool_calls;
  int status = 0;
  // Held before the answer goes out, as a model's thinking time; other
  // requests are served meanwhile.
  std::chrono::milliseconds delay{0};

  static ModelReply Text(std::string text);
  static ModelReply ToolCall(std::string name, std::string arguments);
  static ModelReply ToolCall(std::string name, const nlohmann::json& arguments);
  // A transient failure with a short "retry-after-ms" so that retries are
  // quick.
  static ModelReply HttpError(int status);
  // Starts a text answer, then holds the stream open until the server stops
  // (or kStallLimit passes) and drops the connection.
  static ModelReply Stall();
};

using ModelScript = std::function<ModelReply(const ModelRequest&)>;

class FakeModelServer {
 public:
  // Longest time one stalled answer is held.
  static constexpr std::chrono::seconds kStallLimit{20};

  explicit FakeModelServer(ModelScript script);
  ~FakeModelServer();  // Stop()
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // Binds 127.0.0.1 on a free port (or `port`) and serves on a thread.
  base::Status Start(int port = 0);
  // Ends stalled answers, then stops the server and joins its thread.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/v1", the baseUrl for models.json.
  std::string BaseURL() const;

  std::vector<ModelRequest> Requests() const;
  // True once a stalled answer is being held, false if none comes in time.
  bool WaitForStall(std::chrono::milliseconds timeout) const;
  // Time of the last request (or of Start).
  std::chrono::steady_clock::time_point LastActivity() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A model that reads orvik's prompts, not the code. A file prompt gets one
// low-severity finding anchored on the first non-blank added line of its
// diff (an empty result when there is none), the cross-file prompt an empty
// result, anything else a short text.
ModelReply ReviewScript(const ModelRequest& request);

// Findings written beforehand for one known change, as a model that read its
// code would report them. The JSON file reads
//   {"files": {"<path>": [finding, ...], ...}, "cross_file": [finding, ...]}
// with findings shaped as the report tool's arguments.
struct CannedFindings {
  std::map<std::string, nlohmann::json> files;  // path -> array of findings
  nlohmann::json cross_file = nlohmann::json::array();
};
base::Result<CannedFindings> LoadCannedFindings(const std::string& path);

// ReviewScript, except that a file `canned` names gets its findings (also an
// empty list) and the cross-file prompt gets canned.cross_file. The demo's
// model (demo/model-answers.json).
ModelScript CannedReviewScript(CannedFindings canned);

// Settings for an agent folder. `provider`/`model` are what Pi's --provider
// and --model name.
struct AgentFolder {
  std::string dir;
  std::string base_url;
  std::string provider = "fakellm";
  std::string model = "fake-model";
  // Copied to dir/extensions/pr-review.ts when not empty.
  std::string extension_source;
  // Pi's settings.json; the default keeps Pi's retries quick for tests.
  nlohmann::json settings = nlohmann::json::object();
};

// Writes models.json, settings.json and the extension into the folder.
base::Status WriteAgentFolder(const AgentFolder& folder);

// Pi's arguments as the review passes them, with the extension at
// `extension_path` and the folder's provider and model.
std::vector<std::string> AgentArgs(const AgentFolder& folder,
                                   const std::string& extension_path);

}  // namespace fakes

#endif  // ORVIK_TESTS_FAKES_FAKE_MODEL_H_
