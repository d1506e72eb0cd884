/*
 * Runs the agent as a child process and speaks a line protocol with it: Start spawns the
 * Subprocess with the configured program, arguments and optional system prompt, Send writes each
 * PromptMessage as one JSON line to its stdin, and ReadNextLine hands back its output lines. mu_
 * guards the current child and the started flags; each method copies the shared_ptr under that
 * lock and then works on the copy unlocked, so a concurrent Stop cannot free the child mid-call. A
 * separate pushback slot holds one item the reader sees before the subprocess's queue. Stop, Exit
 * and reset together keep the last child's ending readable after the client returns to stopped.
 */
#include "pi/rpc_client.h"

#include <errno.h>
#include <fmt/format.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace pi {

namespace {

// Used when the configured StopTimeout is zero or negative.
constexpr std::chrono::seconds kDefaultStopTimeout{3};
// Placeholder returned once for each streaming update the reader skipped instead of copying.
constexpr std::string_view kSkippedUpdate = R"({"type":"message_update"})";
// A child whose output has ended, or that was killed at the end of its
// context, is on its way out; this long Stop lets it finish so that how it
// ended is what gets reported.
constexpr std::chrono::milliseconds kOwnExitGrace{500};

// Binary mode passes the bytes through unchanged; bad() after the copy separates a read failure
// from a normal end of file.
base::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad())
    return base::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return buf.str();
}

}  // namespace

base::Result<std::string> EncodePromptMessage(const PromptMessage& msg) {
  using ordered_json = nlohmann::ordered_json;
  try {
    ordered_json out = ordered_json::object();
    // The id key appears only when an ID is set; type and message are always written.
    if (!msg.ID.empty()) out["id"] = msg.ID;
    out["type"] = msg.Type;
    out["message"] = msg.Message;
    if (!msg.StreamingBehavior.empty())
      out["streamingBehavior"] = msg.StreamingBehavior;
    if (!msg.Images.empty()) {
      ordered_json images = ordered_json::array();
      for (const ImageInput& image : msg.Images)
        images.push_back({{"type", image.Type},
                          {"data", image.Data},
                          {"mimeType", image.MimeType}});
      out["images"] = std::move(images);
    }
    // An indent of -1 gives one compact line, which the newline-framed protocol needs; non-ASCII
    // text stays UTF-8 instead of being escaped.
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

RPCClient::RPCClient(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.BinaryPath.empty()) cfg_.BinaryPath = "pi";
  if (cfg_.StopTimeout <= std::chrono::nanoseconds::zero())
    cfg_.StopTimeout = kDefaultStopTimeout;
  if (cfg_.Args.empty())
    cfg_.Args = {"--mode", "rpc", "--no-session", "--no-skills",
                 "--no-context-files"};
}

// The background context has no end, so this Stop is bounded only by StopTimeout.
RPCClient::~RPCClient() { (void)Stop(base::Context::Background()); }

std::unique_ptr<RPCClient> NewRPCClient(Config cfg) {
  return std::make_unique<RPCClient>(std::move(cfg));
}

base::Status RPCClient::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // A second Start keeps the running child and spawns nothing.
  if (started_) return base::Ok();

  SpawnOptions opts;
  opts.program = cfg_.BinaryPath;
  opts.args = cfg_.Args;
  opts.env = cfg_.Env;
  opts.redact = cfg_.Redact;
  opts.max_line_bytes = cfg_.MaxLineBytes;
  // Streaming updates are counted rather than copied; ReadNextLine turns each count into
  // placeholders.
  opts.skip_updates = true;
  if (!cfg_.SystemPromptPath.empty()) {
    auto prompt = readWholeFile(cfg_.SystemPromptPath);
    if (!prompt)
      return base::Fail(
          base::Error::Wrap("read system prompt", prompt.error()));
    // The file's content, not its path, goes on the command line; a read failure ends Start before
    // any process exists.
    opts.args.push_back("--system-prompt");
    opts.args.push_back(std::move(*prompt));
  }
  // Checked before spawning so an already ended context launches nothing.
  if (auto err = ctx.Err())
    return base::Fail(base::Error::Wrap("start pi process", *err));

  auto child = Subprocess::Spawn(opts, ctx);
  if (!child) return base::Fail(child.error());
  {
    // Drops a look-ahead item left from an earlier child so it is not read as the new child's
    // output.
    std::lock_guard pb(pushback_mu_);
    pushback_.reset();
  }
  child_ = std::move(*child);
  // Kept after Stop clears child_, so Exit can still report this child.
  last_child_ = child_;
  stopped_running_ = false;
  started_ = true;
  return base::Ok();
}

base::Status RPCClient::Send(const base::Context& ctx, PromptMessage msg) {
  std::shared_ptr<Subprocess> child;
  {
    std::lock_guard lock(mu_);
    if (!started_ || !child_) return base::Fail(ErrPiNotStarted);
    child = child_;
  }
  if (msg.Type.empty()) msg.Type = "prompt";
  auto encoded = EncodePromptMessage(msg);
  if (!encoded)
    return base::Fail(
        base::Error::Wrap("marshal prompt message", encoded.error()));
  std::string payload = std::move(*encoded);
  // One newline ends each message; the child reads its input line by line.
  payload.push_back('\n');
  base::Status written = child->Write(ctx, std::move(payload));
  if (!written) {
    // A context error is returned unwrapped so callers can compare it with the context's own
    // error.
    if (auto err = ctx.Err(); err && written.error().Is(*err)) return written;
    return base::Fail(
        base::Error::Wrap("write prompt message", written.error()));
  }
  return base::Ok();
}

std::optional<base::Result<OutputItem>> RPCClient::NextItem(
    const base::Context& ctx,
    std::optional<std::chrono::steady_clock::time_point> until) {
  std::shared_ptr<Subprocess> child;
  {
    std::lock_guard lock(mu_);
    if (!started_ || !child_)
      return base::Result<OutputItem>(base::Fail(ErrPiNotStarted));
    child = child_;
  }
  {
    std::lock_guard pb(pushback_mu_);
    // A pushed-back item always comes before new output.
    if (pushback_) {
      auto item = std::move(*pushback_);
      pushback_.reset();
      return item;
    }
  }
  return child->Read(ctx, until);
}

void RPCClient::RecycleLine(std::string&& line) {
  std::shared_ptr<Subprocess> child;
  {
    std::lock_guard lock(mu_);
    child = child_;
  }
  if (child) child->Recycle(std::move(line));
}

base::Result<std::string> RPCClient::ReadNextLine(const base::Context& ctx) {
  // No deadline is passed, so the optional is read directly.
  auto item = *NextItem(ctx, std::nullopt);
  if (!item) return base::Fail(item.error());
  if (item->skipped == 0) return std::move(item->line);
  // An item counting several skips is handed out one placeholder per call: with skipped = 3 it is
  // pushed back as 2, then as 1, and the third call returns the last placeholder without pushback.
  if (item->skipped > 1) {
    --item->skipped;
    std::lock_guard pb(pushback_mu_);
    pushback_ = std::move(item);
  }
  return std::string(kSkippedUpdate);
}

base::Status RPCClient::Stop(const base::Context& ctx) {
  std::shared_ptr<Subprocess> child;
  {
    std::lock_guard lock(mu_);
    if (!started_ || !child_) return base::Ok();
    child = child_;
  }
  // A child whose output has ended but has no exit result yet gets up to 500 ms, or StopTimeout
  // when smaller, to exit on its own before being signalled.
  if (child->Ending() && !child->ExitResult()) {
    child->WaitExit(ctx, std::chrono::steady_clock::now() +
                             std::min<std::chrono::nanoseconds>(
                                 kOwnExitGrace, cfg_.StopTimeout));
  }
  {
    std::lock_guard lock(mu_);
    // Read after the grace wait: true only when the child had still not exited, which later keeps
    // Exit from reporting a status for it.
    stopped_running_ = !child->ExitResult().has_value();
  }
  child->CloseStdin();
  child->Signal(SIGTERM);

  base::Status result = base::Ok();
  auto deadline = std::chrono::steady_clock::now() + cfg_.StopTimeout;
  if (!child->WaitExit(ctx, deadline)) {
    // Only an ended context turns a failed wait into an error; a plain timeout still returns
    // success.
    if (auto err = ctx.Err()) result = base::Fail(*err);
  }
  // Either way nothing of the group may outlive the stopped state.
  child->Reclaim();
  // Passing the copy lets reset leave alone a child that a later Start has already installed.
  reset(child);
  return result;
}

AgentExit RPCClient::Exit() const {
  std::shared_ptr<Subprocess> child;
  bool stopped_running;
  {
    std::lock_guard lock(mu_);
    child = last_child_;
    stopped_running = stopped_running_;
  }
  AgentExit out;
  if (!child) return out;
  out.stderr_tail = child->StderrTail();
  std::optional<base::Status> exit = child->ExitResult();
  // No status while the child runs or when Stop found it running; a clean exit reads "exit status
  // 0", any other its error message.
  if (exit && !stopped_running)
    out.status = *exit ? "exit status 0" : exit->error().message();
  return out;
}

void RPCClient::reset(const std::shared_ptr<Subprocess>& child) {
  {
    std::lock_guard lock(mu_);
    // A concurrent Stop and a new Start may already have moved on.
    if (child_ != child) return;
    child_.reset();
    started_ = false;
  }
  // Taken only after mu_ is released; the look-ahead belongs to the child just dropped.
  std::lock_guard pb(pushback_mu_);
  pushback_.reset();
}

}  // namespace pi
