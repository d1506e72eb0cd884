/*
 * Serves a scripted chat-completions endpoint and also supplies a canned review conversation and
 * helpers that write an agent config folder. Each POST to /v1/chat/completions is parsed and
 * recorded as a ModelRequest under `mu`, then passed to the script, which runs under its own
 * mutex. The reply is sent as a server-sent-event stream, an HTTP error, or a stall that sends
 * part of an answer and then drops the connection. Stop wakes stalled streams through the shared
 * condition variable, and WaitForStall and LastActivity read the same guarded state. Answer
 * recognises file-analysis and cross-file prompts by their opening words and answers them with
 * pr_report_phase_result tool calls.
 */
#include "fakes/fake_model.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "fakes/test_http_server.h"

namespace fakes {
namespace {

using Clock = std::chrono::steady_clock;

// Requests carry the whole conversation; a few MB is plenty for tests.
constexpr size_t kMaxRequestBytes = 64 << 20;
// Tool arguments are streamed in pieces this size, as real models do.
constexpr size_t kArgumentPiece = 48;

// A plain string is returned whole. For an array, only parts of type "text" whose text is a string
// are joined, with newlines between them. Any other shape gives "". Example:
// [{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}] gives "a\nb".
std::string MessageText(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const auto& part : content) {
    if (part.is_object() && part.value("type", "") == "text" &&
        part.contains("text") && part["text"].is_string()) {
      if (!text.empty()) text += "\n";
      text += part["text"].get<std::string>();
    }
  }
  return text;
}

// `index` is the request's position in the record. last_role comes from the final message.
// last_user_text comes from the latest user message, found by searching backwards. A tool without
// a function name is listed as "". The body is moved in last, after every lookup on it is done.
ModelRequest DescribeRequest(int index, nlohmann::json body) {
  ModelRequest req;
  req.index = index;
  if (body.contains("messages") && body["messages"].is_array()) {
    const auto& messages = body["messages"];
    if (!messages.empty() && messages.back().is_object()) {
      req.last_role = messages.back().value("role", "");
    }
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->is_object() && it->value("role", "") == "user") {
        req.last_user_text =
            MessageText(it->value("content", nlohmann::json()));
        break;
      }
    }
  }
  if (body.contains("tools") && body["tools"].is_array()) {
    for (const auto& tool : body["tools"]) {
      if (tool.contains("function") && tool["function"].is_object()) {
        req.tool_names.push_back(tool["function"].value("name", ""));
      }
    }
  }
  req.body = std::move(body);
  return req;
}

// Cuts `text` into pieces of about `size` bytes without splitting a UTF-8
// sequence, so that every piece is valid JSON string content.
std::vector<std::string> SplitUTF8(std::string_view text, size_t size) {
  // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so `end` is moved past them and a piece
  // can be up to 3 bytes longer than `size`. Example: with size 48 and a 2-byte character at bytes
  // 47–48, byte 48 is a continuation byte, so the first piece is 49 bytes. Empty text gives no
  // pieces.
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = std::min(text.size(), pos + size);
    while (end < text.size() &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      ++end;
    }
    pieces.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return pieces;
}

// Builds the "data: {chunk}" lines of one streamed answer.
class ChunkWriter {
 public:
  // The id is derived from the request index, so request 3 streams under "chatcmpl-fake-3" in
  // every chunk.
  ChunkWriter(int index, std::string model)
      : id_(fmt::format("chatcmpl-fake-{}", index)), model_(std::move(model)) {}

  // finish_reason is JSON null on every chunk except the one whose caller passes a reason. Only
  // the closing empty delta does that.
  void Delta(nlohmann::json delta, const char* finish_reason = nullptr) {
    nlohmann::json choice = {{"index", 0}, {"delta", std::move(delta)}};
    choice["finish_reason"] =
        finish_reason ? nlohmann::json(finish_reason) : nlohmann::json(nullptr);
    nlohmann::json chunk = Envelope();
    chunk["choices"] = nlohmann::json::array({std::move(choice)});
    Emit(chunk);
  }

  // The usage chunk carries an empty choices array, and total_tokens is the sum of the two counts
  // passed in.
  void Usage(int prompt_tokens, int completion_tokens) {
    nlohmann::json chunk = Envelope();
    chunk["choices"] = nlohmann::json::array();
    chunk["usage"] = {{"prompt_tokens", prompt_tokens},
                      {"completion_tokens", completion_tokens},
                      {"total_tokens", prompt_tokens + completion_tokens}};
    Emit(chunk);
  }

  // The terminator is written raw because it is not JSON.
  void Done() { out_ += "data: [DONE]\n\n"; }

  std::string Take() { return std::move(out_); }

 private:
  // `created` is a fixed number so that the same script always produces byte-identical streams.
  nlohmann::json Envelope() const {
    return {{"id", id_},
            {"object", "chat.completion.chunk"},
            {"created", 1700000000},
            {"model", model_}};
  }
  void Emit(const nlohmann::json& chunk) {
    out_ += "data: ";
    // With error_handler_t::replace, invalid UTF-8 in a string is replaced during dump() instead
    // of throwing in the middle of a response.
    out_ +=
        chunk.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out_ += "\n\n";
  }

  std::string id_;
  std::string model_;
  std::string out_;
};

// Every stream opens with an empty assistant delta and ends with a finish chunk, a usage chunk and
// [DONE]. completion_tokens is 1 plus one per content or argument piece, and prompt_tokens is
// always 100. Example: a 100-byte ASCII text splits 48+48+4, which gives completion 4 and total
// 104.
std::string RenderStream(int index, const std::string& model,
                         const ModelReply& reply) {
  ChunkWriter w(index, model);
  w.Delta({{"role", "assistant"}, {"content", ""}});
  int completion_tokens = 1;
  if (reply.kind == ModelReply::Kind::kToolCalls) {
    for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
      const ModelToolCall& call = reply.tool_calls[i];
      // The first chunk of each call carries its name and empty arguments; the argument pieces
      // that follow repeat only the 0-based `index`. The id number is 1-based, so the first call
      // of request 2 is "call_2_1".
      nlohmann::json head = {
          {"index", i},
          {"id", fmt::format("call_{}_{}", index, i + 1)},
          {"type", "function"},
          {"function", {{"name", call.name}, {"arguments", ""}}}};
      w.Delta({{"tool_calls", nlohmann::json::array({head})}});
      for (const std::string& piece :
           SplitUTF8(call.arguments, kArgumentPiece)) {
        nlohmann::json part = {{"index", i},
                               {"function", {{"arguments", piece}}}};
        w.Delta({{"tool_calls", nlohmann::json::array({part})}});
        ++completion_tokens;
      }
    }
    // An empty delta with finish_reason "tool_calls" closes the turn only after all calls have
    // been streamed.
    w.Delta(nlohmann::json::object(), "tool_calls");
  } else {
    for (const std::string& piece : SplitUTF8(reply.text, kArgumentPiece)) {
      w.Delta({{"content", piece}});
      ++completion_tokens;
    }
    w.Delta(nlohmann::json::object(), "stop");
  }
  w.Usage(100, completion_tokens);
  w.Done();
  return w.Take();
}

// Returns an empty view when `s` holds only whitespace, so callers can test empty() rather than
// npos.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Cuts to at most `max` bytes without splitting a UTF-8 sequence.
std::string CutUTF8(std::string_view s, size_t max) {
  // When the byte at `max` is a continuation byte, the cut steps back to the start of that
  // character, so the result can be up to 3 bytes shorter than `max`. Example: with "é" at bytes
  // 119–120 and max 120, byte 120 is a continuation byte, so the result keeps 119 bytes.
  if (s.size() <= max) return std::string(s);
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace

ModelReply ModelReply::Text(std::string text) {
  ModelReply r;
  r.kind = Kind::kText;
  r.text = std::move(text);
  return r;
}

ModelReply ModelReply::ToolCall(std::string name, std::string arguments) {
  ModelReply r;
  r.kind = Kind::kToolCalls;
  r.tool_calls.push_back({std::move(name), std::move(arguments)});
  return r;
}

ModelReply ModelReply::ToolCall(std::string name,
                                const nlohmann::json& arguments) {
  // The arguments are dumped compactly and invalid UTF-8 is replaced, so the streamed argument
  // string is always a valid JSON text.
  return ToolCall(
      std::move(name),
      arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ModelReply ModelReply::HttpError(int status) {
  ModelReply r;
  r.kind = Kind::kHttpError;
  r.status = status;
  return r;
}

// `text` is the partial content the client receives before the connection is dropped.
ModelReply ModelReply::Stall() {
  ModelReply r;
  r.kind = Kind::kStall;
  r.text = "Looking at the change";
  return r;
}

// `mu` guards requests, stopping, stalled and last_activity. `cv` wakes WaitForStall when a stream
// stalls, and wakes stalled streams when Stop sets `stopping`.
struct FakeModelServer::Impl {
  explicit Impl(ModelScript s) : script(std::move(s)) {}

  ModelScript script;
  TestHTTPServer http;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ModelRequest> requests;
  bool stopping = false;
  int stalled = 0;
  Clock::time_point last_activity = Clock::now();
  // Serialises the script so that it may keep state without locks.
  std::mutex script_mu;

  // A body that is not a JSON object gets a 400 and is not recorded. Otherwise the request is
  // recorded and last_activity is updated before the script runs, so Requests() already shows it
  // while the script or its delay is still pending. The delay is slept outside both locks.
  void Handle(const httplib::Request& http_req, httplib::Response& res) {
    nlohmann::json body = nlohmann::json::parse(http_req.body, nullptr,
                                                /*allow_exceptions=*/false);
    if (body.is_discarded() || !body.is_object()) {
      res.status = 400;
      res.set_content(
          R"({"error":{"message":"request body is not a JSON object"}})",
          "application/json");
      return;
    }
    ModelRequest req;
    {
      std::lock_guard lock(mu);
      last_activity = Clock::now();
      req = DescribeRequest(static_cast<int>(requests.size()), std::move(body));
      requests.push_back(req);
    }
    ModelReply reply;
    {
      std::lock_guard lock(script_mu);
      reply = script(req);
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    // The model name from the request is echoed back in every chunk, with "fake-model" used when
    // the request has none.
    std::string model = req.body.value("model", "fake-model");
    switch (reply.kind) {
      case ModelReply::Kind::kHttpError:
        res.status = reply.status;
        // Error replies carry a 20 ms retry hint.
        res.set_header("retry-after-ms", "20");
        res.set_content(
            R"({"error":{"message":"fake model: transient failure","type":"server_error"}})",
            "application/json");
        return;
      case ModelReply::Kind::kStall:
        Stall(req.index, model, reply, res);
        return;
      case ModelReply::Kind::kText:
      case ModelReply::Kind::kToolCalls:
        res.set_content(RenderStream(req.index, model, reply),
                        "text/event-stream");
        return;
    }
  }

  // `head` is put in a shared_ptr because the provider lambda owns it and is called by httplib
  // after Stall has returned.
  void Stall(int index, const std::string& model, const ModelReply& reply,
             httplib::Response& res) {
    ChunkWriter w(index, model);
    w.Delta({{"role", "assistant"}, {"content", ""}});
    w.Delta({{"content", reply.text}});
    auto head = std::make_shared<std::string>(w.Take());
    res.set_chunked_content_provider(
        "text/event-stream", [this, head](size_t, httplib::DataSink& sink) {
          sink.write(head->data(), head->size());
          std::unique_lock lock(mu);
          ++stalled;
          cv.notify_all();
          // wait_for releases `mu` while waiting, so Requests, Stop and WaitForStall can still
          // run. The wait ends when Stop sets `stopping` or when kStallLimit passes.
          cv.wait_for(lock, kStallLimit, [this] { return stopping; });
          // Dropping the connection mid-stream is what a dying model looks
          // like to the client.
          return false;
        });
  }
};

FakeModelServer::FakeModelServer(ModelScript script)
    : impl_(std::make_unique<Impl>(std::move(script))) {}

// Stopping in the destructor wakes any stalled provider before the server and `impl_` are
// destroyed.
FakeModelServer::~FakeModelServer() { Stop(); }

// The route and the payload limit are installed before the listener starts. A `port` of 0 binds an
// ephemeral port, which is read back into port_. last_activity is reset so the idle time counts
// from Start rather than from construction.
base::Status FakeModelServer::Start(int port) {
  Impl& s = *impl_;
  httplib::Server& server = s.http.server();
  server.set_payload_max_length(kMaxRequestBytes);
  server.Post("/v1/chat/completions",
              [&s](const httplib::Request& req, httplib::Response& res) {
                s.Handle(req, res);
              });
  {
    std::lock_guard lock(s.mu);
    s.last_activity = Clock::now();
  }
  if (!s.http.Start(port)) {
    return base::Fail(
        port == 0 ? std::string("fake model: cannot bind 127.0.0.1")
                  : fmt::format("fake model: cannot bind 127.0.0.1:{}", port));
  }
  port_ = s.http.port();
  return base::Ok();
}

// `stopping` is set under `mu` before notify_all, so a provider that is just about to wait sees
// the flag and cannot miss the wake-up.
void FakeModelServer::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  s.http.Stop();
}

std::string FakeModelServer::BaseURL() const {
  // The endpoint route is this URL plus "/chat/completions".
  return fmt::format("http://127.0.0.1:{}/v1", port_);
}

std::vector<ModelRequest> FakeModelServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// `stalled` only ever grows, so once any stream has stalled this returns true at once for the rest
// of the server's life.
bool FakeModelServer::WaitForStall(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout,
                            [this] { return impl_->stalled > 0; });
}

std::chrono::steady_clock::time_point FakeModelServer::LastActivity() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_activity;
}

namespace {

// What the model reads from one file prompt: the file's path and the first
// non-blank added line of its diff (cut to 120 bytes).
struct FilePrompt {
  std::string path;
  std::string first_added;
};

// Only the first "File: " line sets the path. Added lines count only after "Diff:", and reading
// stops at the full-file section. "+++ " headers and added lines that are blank after trimming are
// skipped. Example: "+  x = 1" gives "x = 1".
FilePrompt ReadFilePrompt(const std::string& prompt) {
  FilePrompt out;
  bool in_diff = false;
  std::istringstream lines(prompt);
  for (std::string line; std::getline(lines, line);) {
    if (out.path.empty() && line.starts_with("File: ")) {
      out.path = line.substr(6);
    } else if (line == "Diff:") {
      in_diff = true;
    } else if (line.starts_with("Full file content at MR head:")) {
      break;
    } else if (in_diff && line.starts_with("+") && !line.starts_with("+++ ")) {
      std::string_view added = TrimSpace(std::string_view(line).substr(1));
      if (!added.empty()) {
        out.first_added = CutUTF8(added, 120);
        break;
      }
    }
  }
  return out;
}

// The title uses the file's base name cut to 48 bytes. The anchor asks for a changed line near the
// first added text.
nlohmann::json PlaceholderFinding(const FilePrompt& file) {
  std::string name = std::filesystem::path(file.path).filename().string();
  return {
      {"severity", "low"},
      {"category", "maintainability"},
      {"file_path", file.path},
      {"title", "Added code in " + CutUTF8(name, 48) + " needs a human look"},
      {"description",
       "The local demo model does not read code. It picked the first added "
       "line of this file so that the report shows a finding placed on a "
       "diff line."},
      {"impact", "None; this finding only demonstrates the review flow."},
      {"suggested_fix",
       "Nothing to fix. Point the review at a real model for a real "
       "review."},
      {"anchor",
       {{"near_text", file.first_added}, {"prefer_changed_line", true}}},
      {"confidence", "low"},
  };
}

// The review conversation; `canned` (may be null) replaces the placeholder
// findings of the files it names and the empty cross-file report.
ModelReply Answer(const ModelRequest& request, const CannedFindings* canned) {
  const std::string& prompt = request.last_user_text;
  bool has_tool =
      std::find(request.tool_names.begin(), request.tool_names.end(),
                "pr_report_phase_result") != request.tool_names.end();
  if (request.last_role == "tool" || !has_tool) {
    return ModelReply::Text("Reported.");
  }
  if (prompt.starts_with("Analyze this changed file.")) {
    FilePrompt file = ReadFilePrompt(prompt);
    nlohmann::json findings = nlohmann::json::array();
    if (canned != nullptr && canned->files.contains(file.path)) {
      findings = canned->files.at(file.path);
    } else if (!file.path.empty() && !file.first_added.empty()) {
      findings.push_back(PlaceholderFinding(file));
    }
    return ModelReply::ToolCall("pr_report_phase_result",
                                nlohmann::json{{"phase", "file_analysis"},
                                               {"file_path", file.path},
                                               {"findings", findings},
                                               {"phase_complete", true}});
  }
  if (prompt.starts_with("Perform cross-file impact analysis")) {
    nlohmann::json findings =
        canned != nullptr ? canned->cross_file : nlohmann::json::array();
    nlohmann::json report = {{"phase", "cross_file_analysis"},
                             {"findings", findings},
                             {"phase_complete", true}};
    // The positive note is added only when there are no cross-file findings, whether the findings
    // are canned or default.
    if (findings.empty()) {
      report["positive_notes"] = {
          "No cross-file concerns found by the demo model."};
    }
    return ModelReply::ToolCall("pr_report_phase_result", report);
  }
  // Any other prompt, such as the opening system setup, gets a plain text acknowledgement.
  return ModelReply::Text("Understood. Send the changed files one at a time.");
}

}  // namespace

ModelReply ReviewScript(const ModelRequest& request) {
  return Answer(request, nullptr);
}

ModelScript CannedReviewScript(CannedFindings canned) {
  // `canned` is moved into the lambda, so it lives as long as the returned script, and Answer
  // reads it by pointer.
  return [canned = std::move(canned)](const ModelRequest& request) {
    return Answer(request, &canned);
  };
}

// Every error is prefixed with "read <path>:". Both keys are optional, and a key that is absent
// leaves that member at its default.
base::Result<CannedFindings> LoadCannedFindings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("read {}: cannot open", path));
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr,
                                             /*allow_exceptions=*/false);
  auto bad = [&](std::string_view what) {
    return base::Fail(fmt::format("read {}: {}", path, what));
  };
  if (!doc.is_object()) return bad("not a JSON object");
  CannedFindings out;
  if (doc.contains("files")) {
    if (!doc["files"].is_object()) return bad("\"files\" is not an object");
    for (const auto& [file, findings] : doc["files"].items()) {
      // Each file's findings must be an array; loading stops at the first value that is not.
      if (!findings.is_array()) return bad("findings of " + file);
      out.files[file] = findings;
    }
  }
  if (doc.contains("cross_file")) {
    if (!doc["cross_file"].is_array())
      return bad("\"cross_file\" is not an array");
    out.cross_file = doc["cross_file"];
  }
  return out;
}

namespace {

// The stream state is checked after close(), so a failure while flushing is reported as well as a
// failure to open.
base::Status WriteFile(const std::filesystem::path& path,
                       std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) return base::Fail(fmt::format("write {}: failed", path.string()));
  return base::Ok();
}

}  // namespace

std::vector<std::string> AgentArgs(const AgentFolder& folder,
                                   const std::string& extension_path) {
  return {"--mode",
          "rpc",
          "--no-session",
          "--no-skills",
          "--no-context-files",
          "--no-builtin-tools",
          "--no-extensions",
          "--extension",
          extension_path,
          "--provider",
          folder.provider,
          "--model",
          folder.model};
}

// Creates the folder and its extensions subfolder, writes models.json with one provider at
// base_url serving one model, then writes settings.json. If an extension source is given, it is
// copied over any existing pr-review.ts. The first failure stops the rest.
base::Status WriteAgentFolder(const AgentFolder& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir(folder.dir);
  fs::create_directories(dir / "extensions", ec);
  if (ec) {
    return base::Fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  }
  nlohmann::json models = {{"providers",
                            {{folder.provider,
                              {{"baseUrl", folder.base_url},
                               {"api", "openai-completions"},
                               {"apiKey", "fake-model-key"},
                               {"compat",
                                {{"supportsDeveloperRole", false},
                                 {"supportsReasoningEffort", false}}},
                               {"models",
                                {{{"id", folder.model},
                                  {"name", "Scripted local model"},
                                  {"reasoning", false},
                                  {"input", {"text"}},
                                  {"contextWindow", 128000},
                                  {"maxTokens", 4096}}}}}}}}};
  // Files are written with two-space indentation and a trailing newline.
  if (auto st = WriteFile(dir / "models.json", models.dump(2) + "\n"); !st) {
    return st;
  }
  if (auto st =
          WriteFile(dir / "settings.json", folder.settings.dump(2) + "\n");
      !st) {
    return st;
  }
  if (!folder.extension_source.empty()) {
    fs::copy_file(folder.extension_source, dir / "extensions" / "pr-review.ts",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
      return base::Fail(
          fmt::format("copy {}: {}", folder.extension_source, ec.message()));
    }
  }
  return base::Ok();
}

}  // namespace fakes
