#include "pi/rpc_client.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "pi/event_scan.h"

extern char** environ;

namespace pi {

const base::Error ErrPiNotStarted("pi rpc client is not started");
const base::Error ErrPiCrashed("pi process exited unexpectedly");

namespace {

constexpr size_t kLineQueueCapacity = 64;
// Large enough that a 37 KB event line usually arrives in one read.
constexpr size_t kReadBufferSize = 256 * 1024;
constexpr std::chrono::seconds kDefaultStopTimeout{3};
constexpr size_t kSpareBuffers = 16;
constexpr int kPipeSize = 1 << 20;

std::string errnoText(int err) { return std::strerror(err); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps pipe ends off 0-2 so the dup2 onto the child's standard descriptors
// always clears close-on-exec, even when this process runs with some of its
// own standard descriptors closed.
int liftFd(int fd) {
  if (fd >= 3) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return lifted;
}

base::Status openPipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(errnoText(errno));
  fds[0] = liftFd(fds[0]);
  fds[1] = liftFd(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    int err = errno;
    closeFd(fds[0]);
    closeFd(fds[1]);
    return base::Fail(errnoText(err));
  }
  return base::Ok();
}

// A write to a child that has exited must come back as EPIPE, not end this
// process. Only the default action is replaced; an embedding program's own
// handler stays.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 &&
        current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

// The later of two entries with the same name wins; the earlier one's place
// is kept so the list stays in the given order otherwise.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> index;
  for (const std::string& entry : env) {
    std::string name = entry.substr(0, entry.find('='));
    auto [it, inserted] = index.emplace(name, out.size());
    if (inserted) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  }
  return out;
}

base::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return base::Fail(fmt::format("open {}: {}", path, errnoText(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad())
    return base::Fail(fmt::format("read {}: {}", path, errnoText(errno)));
  return buf.str();
}

std::string describeExit(int status) {
  if (WIFEXITED(status))
    return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return fmt::format("signal: {}",
                       name ? name : std::to_string(WTERMSIG(status)));
  }
  return fmt::format("wait status {}", status);
}

}  // namespace

base::Result<std::string> EncodePromptMessage(const PromptMessage& msg) {
  using ordered_json = nlohmann::ordered_json;
  try {
    ordered_json out = ordered_json::object();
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
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// One launched child with its pipes, queues and workers. The workers use only
// this record, never the client; the record outlives them because reclaim()
// joins them before the last owner lets go.
struct RPCClient::Child {
  pid_t pid = -1;
  int stdin_fd = -1;        // ours; non-blocking
  int stdout_fd = -1;       // ours
  int shutdown_fd = -1;     // eventfd: the reader gives up
  int stdin_close_fd = -1;  // eventfd: the writer gives up

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> lines;
  // Buffers of lines already handled, handed back for the reader to fill
  // again: long event lines then cost neither an allocation nor fresh pages.
  std::vector<std::string> spare;
  std::optional<base::Error> read_err;  // posted once, taken once
  std::optional<base::Status> exit_result;
  bool shutdown = false;
  struct WriteJob {
    std::string payload;
    std::optional<base::Status> result;
  };
  std::deque<std::shared_ptr<WriteJob>> writes;
  bool stdin_closing = false;

  // Signals go through here so none reaches a reused process id: the exit
  // waiter marks the child reaped under this lock before it reaps.
  std::mutex kill_mu;
  bool reaped = false;

  std::jthread reader;
  std::jthread waiter;
  std::jthread writer;
  std::optional<std::stop_callback<std::function<void()>>> ctx_kill;
  std::once_flag reclaim_once;

  ~Child() {
    closeFd(stdin_fd);
    closeFd(stdout_fd);
    closeFd(shutdown_fd);
    closeFd(stdin_close_fd);
  }

  void Signal(int sig) {
    std::lock_guard lock(kill_mu);
    if (!reaped && pid > 0) ::kill(pid, sig);
  }

  static void wake(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }

  // Cuts CR and LF bytes off the end; false when nothing is left.
  static bool trimLine(std::string& line) {
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    line.resize(end);
    if (end == 0) return false;
    if (line.capacity() < end + kLinePadding) line.reserve(end + kLinePadding);
    return true;
  }

  // Queues the finished lines, waiting while 64 are queued. False once the
  // client has let go of this child.
  bool deliver(std::vector<std::string>& done) {
    if (done.empty()) return true;
    std::unique_lock lock(mu);
    size_t i = 0;
    while (i < done.size()) {
      cv.wait(lock,
              [&] { return shutdown || lines.size() < kLineQueueCapacity; });
      if (shutdown) return false;
      bool was_empty = lines.empty();
      while (i < done.size() && lines.size() < kLineQueueCapacity)
        lines.push_back(std::move(done[i++]));
      // Only an empty queue can have a reader waiting on it.
      if (was_empty) cv.notify_all();
    }
    done.clear();
    return true;
  }

  void recycle(std::string&& line) {
    if (line.capacity() < 4096) return;
    std::lock_guard lock(mu);
    if (spare.size() < kSpareBuffers) spare.push_back(std::move(line));
  }

  void postReadError(base::Error err) {
    {
      std::lock_guard lock(mu);
      read_err = std::move(err);
    }
    cv.notify_all();
  }

  void readLoop() {
    std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
    std::string pending;
    std::vector<std::string> done;
    auto finish = [&](base::Error err) {
      if (trimLine(pending)) done.push_back(std::move(pending));
      if (!deliver(done)) return;
      postReadError(std::move(err));
    };
    for (;;) {
      // The descriptor is non-blocking: read while data is there, and sleep
      // in poll (which also hears the shutdown signal) only when it is not.
      ssize_t n = ::read(stdout_fd, buf.get(), kReadBufferSize);
      if (n < 0 && errno == EAGAIN) {
        pollfd fds[2] = {{stdout_fd, POLLIN, 0}, {shutdown_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
          return finish(base::Error("read rpc stream: " + errnoText(errno)));
        if (fds[1].revents != 0) return;
        continue;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return finish(base::Error("read rpc stream: " + errnoText(errno)));
      }
      if (n == 0) return finish(ErrPiCrashed);
      const char* p = buf.get();
      const char* stop = p + n;
      while (p < stop) {
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', stop - p));
        const char* piece_end = nl ? nl + 1 : stop;
        size_t piece = static_cast<size_t>(piece_end - p);
        if (pending.capacity() < pending.size() + piece + kLinePadding)
          pending.reserve(std::max(2 * pending.capacity(),
                                   pending.size() + piece + kLinePadding));
        pending.append(p, piece);
        p = piece_end;
        if (!nl) break;
        if (trimLine(pending)) {
          done.push_back(std::move(pending));
          pending = std::string();
        } else {
          pending.clear();
        }
        if (pending.capacity() == 0) {
          std::lock_guard lock(mu);
          if (!spare.empty()) {
            pending = std::move(spare.back());
            spare.pop_back();
            pending.clear();
          }
        }
      }
      if (!deliver(done)) return;
    }
  }

  void waitLoop() {
    siginfo_t info{};
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    int status = 0;
    {
      std::lock_guard lock(kill_mu);
      reaped = true;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    base::Status result = base::Ok();
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      result = base::Fail(describeExit(status));
    {
      std::lock_guard lock(mu);
      exit_result = std::move(result);
    }
    cv.notify_all();
  }

  base::Status writeAll(std::string_view payload) {
    while (!payload.empty()) {
      ssize_t n = ::write(stdin_fd, payload.data(), payload.size());
      if (n > 0) {
        payload.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN)
        return base::Fail("write |1: " + errnoText(errno));
      pollfd fds[2] = {{stdin_fd, POLLOUT, 0}, {stdin_close_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        return base::Fail("write |1: " + errnoText(errno));
      if (fds[1].revents != 0)
        return base::Fail("write |1: file already closed");
    }
    return base::Ok();
  }

  // One writer per child keeps the prompts whole and in order even when a
  // Send gives up on its context while its write is still running.
  void writeLoop() {
    for (;;) {
      std::shared_ptr<WriteJob> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stdin_closing || !writes.empty(); });
        if (stdin_closing) {
          for (auto& pending : writes)
            pending->result = base::Fail("write |1: file already closed");
          writes.clear();
          lock.unlock();
          cv.notify_all();
          return;
        }
        job = writes.front();
        writes.pop_front();
      }
      base::Status result = writeAll(job->payload);
      {
        std::lock_guard lock(mu);
        job->result = std::move(result);
      }
      cv.notify_all();
    }
  }

  // Ends the writer and closes our end of the child's standard input.
  void closeStdin() {
    {
      std::lock_guard lock(mu);
      stdin_closing = true;
    }
    cv.notify_all();
    wake(stdin_close_fd);
    if (writer.joinable()) writer.join();
    closeFd(stdin_fd);
  }

  // Called once the child is dead or killed: every worker ends promptly.
  void reclaim() {
    std::call_once(reclaim_once, [this] {
      ctx_kill.reset();
      closeStdin();
      {
        std::lock_guard lock(mu);
        shutdown = true;
      }
      cv.notify_all();
      wake(shutdown_fd);
      if (reader.joinable()) reader.join();
      if (waiter.joinable()) waiter.join();
    });
  }
};

RPCClient::RPCClient(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.BinaryPath.empty()) cfg_.BinaryPath = "pi";
  if (cfg_.StopTimeout <= std::chrono::nanoseconds::zero())
    cfg_.StopTimeout = kDefaultStopTimeout;
  if (cfg_.Args.empty())
    cfg_.Args = {"--mode", "rpc", "--no-session", "--no-skills",
                 "--no-context-files"};
}

RPCClient::~RPCClient() { (void)Stop(base::Context::Background()); }

std::unique_ptr<RPCClient> NewRPCClient(Config cfg) {
  return std::make_unique<RPCClient>(std::move(cfg));
}

base::Status RPCClient::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_) return base::Ok();

  std::vector<std::string> args = cfg_.Args;
  if (!cfg_.SystemPromptPath.empty()) {
    auto prompt = readWholeFile(cfg_.SystemPromptPath);
    if (!prompt)
      return base::Fail(
          base::Error::Wrap("read system prompt", prompt.error()));
    args.push_back("--system-prompt");
    args.push_back(std::move(*prompt));
  }
  if (auto err = ctx.Err())
    return base::Fail(base::Error::Wrap("start pi process", *err));

  ignoreSigpipe();
  auto child = std::make_shared<Child>();
  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  if (auto st = openPipe(out_pipe); !st)
    return base::Fail(base::Error::Wrap("open stdout pipe", st.error()));
  if (auto st = openPipe(in_pipe); !st) {
    closeFd(out_pipe[0]);
    closeFd(out_pipe[1]);
    return base::Fail(base::Error::Wrap("open stdin pipe", st.error()));
  }
  child->stdout_fd = out_pipe[0];
  child->stdin_fd = in_pipe[1];
  child->shutdown_fd = ::eventfd(0, EFD_CLOEXEC);
  child->stdin_close_fd = ::eventfd(0, EFD_CLOEXEC);
  auto closeChildEnds = [&] {
    closeFd(out_pipe[1]);
    closeFd(in_pipe[0]);
  };
  if (child->shutdown_fd < 0 || child->stdin_close_fd < 0) {
    closeChildEnds();
    return base::Fail(
        base::Error::Wrap("start pi process", base::Error(errnoText(errno))));
  }

  std::vector<char*> argv;
  argv.push_back(cfg_.BinaryPath.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_list;
  std::vector<char*> envp;
  if (cfg_.Env) {
    env_list = dedupEnv(*cfg_.Env);
    for (std::string& e : env_list) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // Nothing of ours but the two pipes and the shared standard error reaches
  // the agent.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  char** child_env = cfg_.Env ? envp.data() : environ;
  int rc = cfg_.BinaryPath.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, cfg_.BinaryPath.c_str(), &actions, &attr,
                                argv.data(), child_env)
               : ::posix_spawn(&pid, cfg_.BinaryPath.c_str(), &actions, &attr,
                               argv.data(), child_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeChildEnds();
  if (rc != 0)
    return base::Fail(base::Error::Wrap(
        "start pi process",
        base::Error(
            fmt::format("exec: \"{}\": {}", cfg_.BinaryPath, errnoText(rc)))));

  child->pid = pid;
  for (int fd : {child->stdin_fd, child->stdout_fd})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A larger pipe lets the agent hand over a long event line in fewer
  // wake-ups; the default size is fine where the system refuses.
  ::fcntl(child->stdout_fd, F_SETPIPE_SZ, kPipeSize);

  Child* raw = child.get();
  child->reader = std::jthread([raw] { raw->readLoop(); });
  child->waiter = std::jthread([raw] { raw->waitLoop(); });
  child->writer = std::jthread([raw] { raw->writeLoop(); });
  // Registered last: if the context has already ended it fires at once.
  child->ctx_kill.emplace(
      ctx.token(), std::function<void()>([raw] { raw->Signal(SIGKILL); }));
  {
    std::lock_guard pb(pushback_mu_);
    pushback_.reset();
  }
  child_ = std::move(child);
  started_ = true;
  return base::Ok();
}

base::Status RPCClient::Send(const base::Context& ctx, PromptMessage msg) {
  std::shared_ptr<Child> child;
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
  auto job = std::make_shared<Child::WriteJob>();
  job->payload = std::move(*encoded);
  job->payload.push_back('\n');

  std::unique_lock lock(child->mu);
  if (child->stdin_closing)
    return base::Fail(base::Error::Wrap(
        "write prompt message", base::Error("write |1: file already closed")));
  child->writes.push_back(job);
  child->cv.notify_all();
  if (!ctx.Wait(child->cv, lock, [&] { return job->result.has_value(); }))
    return base::Fail(*ctx.Err());
  if (!*job->result)
    return base::Fail(
        base::Error::Wrap("write prompt message", job->result->error()));
  return base::Ok();
}

std::optional<base::Result<std::string>> RPCClient::nextLine(
    const base::Context& ctx,
    std::optional<std::chrono::steady_clock::time_point> until) {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    if (!started_ || !child_)
      return base::Result<std::string>(base::Fail(ErrPiNotStarted));
    child = child_;
  }
  {
    std::lock_guard pb(pushback_mu_);
    if (pushback_) {
      auto item = std::move(*pushback_);
      pushback_.reset();
      return item;
    }
  }
  std::unique_lock lock(child->mu);
  auto ready = [&] {
    return !child->lines.empty() || child->read_err.has_value() ||
           child->shutdown;
  };
  bool ok = until ? ctx.WaitUntil(child->cv, lock, *until, ready)
                  : ctx.Wait(child->cv, lock, ready);
  if (!ok) {
    if (auto err = ctx.Err())
      return base::Result<std::string>(base::Fail(*err));
    return std::nullopt;  // `until` passed
  }
  if (!child->lines.empty()) {
    // Only a full queue can have the reader waiting on it.
    bool was_full = child->lines.size() >= kLineQueueCapacity;
    std::string line = std::move(child->lines.front());
    child->lines.pop_front();
    lock.unlock();
    if (was_full) child->cv.notify_all();
    return base::Result<std::string>(std::move(line));
  }
  if (child->read_err) {
    base::Error err = std::move(*child->read_err);
    child->read_err.reset();
    return base::Result<std::string>(base::Fail(std::move(err)));
  }
  return base::Result<std::string>(base::Fail(ErrPiNotStarted));
}

void RPCClient::recycleLine(std::string&& line) {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    child = child_;
  }
  if (child) child->recycle(std::move(line));
}

base::Result<std::string> RPCClient::ReadNextLine(const base::Context& ctx) {
  return *nextLine(ctx, std::nullopt);
}

base::Status RPCClient::Stop(const base::Context& ctx) {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    if (!started_ || !child_) return base::Ok();
    child = child_;
  }
  child->closeStdin();
  child->Signal(SIGTERM);

  base::Status result = base::Ok();
  {
    std::unique_lock lock(child->mu);
    auto deadline = std::chrono::steady_clock::now() + cfg_.StopTimeout;
    bool exited = ctx.WaitUntil(child->cv, lock, deadline,
                                [&] { return child->exit_result.has_value(); });
    if (!exited) {
      if (auto err = ctx.Err()) result = base::Fail(*err);
    }
  }
  // Either way the child must not outlive the client's stopped state.
  child->Signal(SIGKILL);
  child->reclaim();
  reset(child);
  return result;
}

void RPCClient::reset(const std::shared_ptr<Child>& child) {
  {
    std::lock_guard lock(mu_);
    // A concurrent Stop and a new Start may already have moved on.
    if (child_ != child) return;
    child_.reset();
    started_ = false;
  }
  std::lock_guard pb(pushback_mu_);
  pushback_.reset();
}

}  // namespace pi
