#include "pi/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "pi/event_scan.h"

extern char** environ;

namespace pi {

const base::Error ErrPiNotStarted("pi rpc client is not started");
const base::Error ErrPiCrashed("pi process exited unexpectedly");
const base::Error ErrLineTooLong("read rpc stream");

namespace {

constexpr size_t kLineQueueCapacity = 64;
// Large enough that a 37 KB event line usually arrives in one read.
constexpr size_t kReadBufferSize = 256 * 1024;
constexpr size_t kSpareBuffers = 16;
constexpr int kPipeSize = 1 << 20;
// The standard-error tail kept for messages, and the longest piece of a
// standard-error line held back before it is passed on unfinished.
constexpr size_t kStderrTailBytes = 2048;
constexpr size_t kStderrLineLimit = 64 * 1024;
constexpr size_t kMinRedactBytes = 4;
constexpr std::string_view kRedacted = "[REDACTED]";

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
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return base::Fail(base::SystemErrorText(errno));
  fds[0] = liftFd(fds[0]);
  fds[1] = liftFd(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    int err = errno;
    closeFd(fds[0]);
    closeFd(fds[1]);
    return base::Fail(base::SystemErrorText(err));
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

void wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Cuts CR and LF bytes off the end; false when nothing is left.
bool trimLine(std::string& line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  line.resize(end);
  if (end == 0) return false;
  if (line.capacity() < end + kLinePadding) line.reserve(end + kLinePadding);
  return true;
}

void writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Everything the workers touch. The workers use only this record; it lives
// until the last of the Subprocess and the workers lets go (Reclaim joins
// the workers first).
struct Subprocess::State {
  // One entry of the output queue.
  struct Item {
    enum Kind { kLine, kSkipped, kTooLong } kind = kLine;
    std::string line;  // kLine
    size_t count = 0;  // kSkipped: how many lines in a row

    static Item Of(Kind kind, size_t count = 0) {
      Item item;
      item.kind = kind;
      item.count = count;
      return item;
    }
  };

  pid_t pid = -1;
  int stdin_fd = -1;        // ours; non-blocking
  int stdout_fd = -1;       // ours; non-blocking
  int stderr_fd = -1;       // ours; non-blocking
  int shutdown_fd = -1;     // eventfd: the readers give up
  int stdin_close_fd = -1;  // eventfd: the writer gives up
  int exited_fd = -1;       // eventfd: the child has been reaped
  std::vector<std::string> redact;
  size_t max_line_bytes = kDefaultMaxLineBytes;
  bool skip_updates = false;

  mutable std::mutex mu;
  std::condition_variable_any cv;
  // Each queued item counts as one toward the limit, a run of skipped lines
  // included.
  std::deque<Item> lines;
  // Buffers of lines already handled, handed back for the reader to fill
  // again: long event lines then cost neither an allocation nor fresh pages.
  std::vector<std::string> spare;
  std::optional<base::Error> read_err;  // set once, kept
  std::optional<base::Status> exit_result;
  bool life_ended = false;
  // The context the child lives by. Its end is seen here as soon as it is
  // decided, before the kill it triggers has run on the ending thread.
  std::optional<base::Context> life;
  bool stdin_broken = false;  // a write met EPIPE: the child closed its input
  bool shutdown = false;
  struct WriteJob {
    std::string payload;
    std::optional<base::Status> result;
  };
  std::deque<std::shared_ptr<WriteJob>> writes;
  bool stdin_closing = false;
  std::string stderr_tail;

  // Signals go through here so none reaches a reused process id: the exit
  // waiter kills what is left of the group and marks the child reaped under
  // this lock before it reaps.
  std::mutex kill_mu;
  bool reaped = false;

  std::jthread reader;
  std::jthread err_reader;
  std::jthread waiter;
  std::jthread writer;
  std::optional<std::stop_callback<std::function<void()>>> life_kill;
  std::once_flag reclaim_once;

  ~State() {
    closeFd(stdin_fd);
    closeFd(stdout_fd);
    closeFd(stderr_fd);
    closeFd(shutdown_fd);
    closeFd(stdin_close_fd);
    closeFd(exited_fd);
  }

  void Signal(int sig) {
    std::lock_guard lock(kill_mu);
    // The child leads its group; the group id stays taken until the child is
    // reaped, so the signal cannot reach a stranger.
    if (!reaped && pid > 0) ::kill(-pid, sig);
  }

  // Queues the finished items, waiting while 64 are queued; a run of
  // skipped lines joins a run already waiting at the end of the queue.
  // False once the owner has let go.
  bool deliver(std::vector<Item>& done) {
    if (done.empty()) return true;
    std::unique_lock lock(mu);
    size_t i = 0;
    while (i < done.size()) {
      cv.wait(lock,
              [&] { return shutdown || lines.size() < kLineQueueCapacity; });
      if (shutdown) return false;
      bool was_empty = lines.empty();
      for (; i < done.size(); ++i) {
        Item& item = done[i];
        if (item.kind == Item::kSkipped && !lines.empty() &&
            lines.back().kind == Item::kSkipped) {
          lines.back().count += item.count;
          continue;
        }
        if (lines.size() >= kLineQueueCapacity) break;
        lines.push_back(std::move(item));
      }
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

  // Splits the child's output into lines. Each line's first bytes decide,
  // in place in the read buffer, how it is read: a streaming update is only
  // counted (its bytes are passed over, never copied), a line over the limit
  // is dropped as it arrives, and any other line is gathered whole. The read
  // buffer lives as long as the child, and line buffers handed back by the
  // consumer are filled again.
  void readLoop() {
    enum class Mode { kStart, kKeep, kSkip, kTooLong };
    std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
    std::string pending;
    std::vector<Item> done;
    done.reserve(kLineQueueCapacity);
    Mode mode = Mode::kStart;
    bool child_gone = false;
    auto skipped = [&] {
      if (!done.empty() && done.back().kind == Item::kSkipped) {
        ++done.back().count;
      } else {
        done.push_back(Item::Of(Item::kSkipped, 1));
      }
    };
    auto finish = [&](base::Error err) {
      if (mode == Mode::kTooLong) done.push_back(Item::Of(Item::kTooLong));
      if (mode == Mode::kSkip) skipped();
      if ((mode == Mode::kKeep || mode == Mode::kStart) && trimLine(pending))
        done.emplace_back().line = std::move(pending);
      if (!deliver(done)) return;
      postReadError(std::move(err));
    };
    for (;;) {
      // The descriptor is non-blocking: read while data is there, and sleep
      // in poll (which also hears the shutdown signal) only when it is not.
      ssize_t n = ::read(stdout_fd, buf.get(), kReadBufferSize);
      if (n < 0 && errno == EAGAIN) {
        // Whatever the child wrote before it exited is in the pipe by now:
        // its output has ended even if something it started keeps the pipe
        // open.
        if (child_gone) return finish(ErrPiCrashed);
        pollfd fds[3] = {{stdout_fd, POLLIN, 0},
                         {shutdown_fd, POLLIN, 0},
                         {exited_fd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR)
          return finish(
              base::Error("read rpc stream: " + base::SystemErrorText(errno)));
        if (fds[1].revents != 0) return;
        if (fds[2].revents != 0) child_gone = true;
        continue;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return finish(
            base::Error("read rpc stream: " + base::SystemErrorText(errno)));
      }
      if (n == 0) return finish(ErrPiCrashed);
      const char* p = buf.get();
      const char* stop = p + n;
      while (p < stop) {
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', stop - p));
        const char* piece_end = nl ? nl + 1 : stop;
        std::string_view piece(p, static_cast<size_t>(piece_end - p));
        p = piece_end;
        bool gathered = false;  // `piece` is already in `pending`
        if (mode == Mode::kStart) {
          std::string_view head = piece;
          if (!pending.empty()) {
            // The line's start came with the previous read (rare).
            pending.append(piece);
            head = pending;
            gathered = true;
          }
          if (nl) head.remove_suffix(1);
          LineStart start = skip_updates
                                ? ClassifyLineStart(head, nl != nullptr)
                                : LineStart::kKeep;
          if (start == LineStart::kNeedMore) {
            if (!gathered) pending.append(piece);
            break;  // only the end of the buffer can leave a line undecided
          }
          mode = start == LineStart::kUpdate ? Mode::kSkip : Mode::kKeep;
        }
        if (mode == Mode::kKeep) {
          size_t content =
              gathered ? pending.size() : pending.size() + piece.size();
          if (nl) --content;
          if (content > max_line_bytes) mode = Mode::kTooLong;
        }
        if (mode != Mode::kKeep) {
          // Passed over: a streaming update is only counted; a line over the
          // limit is dropped and read as an error in its place.
          pending.clear();
          if (!nl) continue;
          if (mode == Mode::kSkip) {
            skipped();
          } else {
            done.push_back(Item::Of(Item::kTooLong));
          }
          mode = Mode::kStart;
          continue;
        }
        if (!gathered) {
          if (pending.capacity() < pending.size() + piece.size() + kLinePadding)
            pending.reserve(
                std::min(std::max(2 * pending.capacity(),
                                  pending.size() + piece.size() + kLinePadding),
                         max_line_bytes + 1 + kLinePadding));
          pending.append(piece);
        }
        if (!nl) continue;
        mode = Mode::kStart;
        if (trimLine(pending)) {
          done.emplace_back().line = std::move(pending);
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

  void redactInPlace(std::string& text) const {
    for (const std::string& secret : redact) {
      if (secret.size() < kMinRedactBytes) continue;
      for (size_t at = text.find(secret); at != std::string::npos;
           at = text.find(secret, at + kRedacted.size()))
        text.replace(at, secret.size(), kRedacted);
    }
  }

  // One finished (or overlong) piece of standard error: passed on to ours in
  // one write, so it does not mix with our own lines, and kept in the tail.
  void passOnStderr(std::string& piece) {
    redactInPlace(piece);
    writeWhole(STDERR_FILENO, piece);
    std::lock_guard lock(mu);
    stderr_tail += piece;
    if (stderr_tail.size() > 2 * kStderrTailBytes) {
      size_t cut = stderr_tail.size() - kStderrTailBytes;
      // Whole lines where a line starts within the kept part.
      size_t nl = stderr_tail.find('\n', cut - 1);
      if (nl != std::string::npos && nl + 1 < stderr_tail.size()) cut = nl + 1;
      stderr_tail.erase(0, cut);
    }
  }

  void errLoop() {
    std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
    std::string line;
    for (;;) {
      ssize_t n = ::read(stderr_fd, buf.get(), kReadBufferSize);
      if (n < 0 && errno == EAGAIN) {
        pollfd fds[2] = {{stderr_fd, POLLIN, 0}, {shutdown_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0 && fds[0].revents == 0) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const char* p = buf.get();
      const char* stop = p + n;
      while (p < stop) {
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', stop - p));
        const char* piece_end = nl ? nl + 1 : stop;
        line.append(p, piece_end);
        p = piece_end;
        if (nl || line.size() >= kStderrLineLimit) {
          passOnStderr(line);
          line.clear();
        }
      }
    }
    if (!line.empty()) {
      // An unfinished last line still ends a line of ours.
      line.push_back('\n');
      passOnStderr(line);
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
      // The child is gone; whatever it started goes with it. Its group id is
      // still taken by the unreaped child, so only its own group is hit.
      ::kill(-pid, SIGKILL);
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
    wake(exited_fd);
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
      if (n < 0 && errno != EAGAIN) {
        int err = errno;
        if (err == EPIPE) {
          std::lock_guard lock(mu);
          stdin_broken = true;
        }
        return base::Fail("write |1: " + base::SystemErrorText(err));
      }
      pollfd fds[2] = {{stdin_fd, POLLOUT, 0}, {stdin_close_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        return base::Fail("write |1: " + base::SystemErrorText(errno));
      if (fds[1].revents != 0)
        return base::Fail("write |1: file already closed");
    }
    return base::Ok();
  }

  // One writer per child keeps the payloads whole and in order even when a
  // Write gives up on its context while its payload is still going out.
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

  void reclaim() {
    std::call_once(reclaim_once, [this] {
      life_kill.reset();
      Signal(SIGKILL);
      closeStdin();
      // The child is dead or dying: its exit is reaped shortly.
      if (waiter.joinable()) waiter.join();
      {
        std::lock_guard lock(mu);
        shutdown = true;
      }
      cv.notify_all();
      wake(shutdown_fd);
      if (reader.joinable()) reader.join();
      if (err_reader.joinable()) err_reader.join();
      // No worker is left to use them; what was read stays queued.
      closeFd(stdout_fd);
      closeFd(stderr_fd);
    });
  }
};

base::Result<std::unique_ptr<Subprocess>> Subprocess::Spawn(
    const SpawnOptions& opts, const base::Context& life) {
  ignoreSigpipe();
  auto state = std::make_shared<State>();
  state->redact = opts.redact;
  state->life = life;
  if (opts.max_line_bytes > 0) state->max_line_bytes = opts.max_line_bytes;
  state->skip_updates = opts.skip_updates;
  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {out_pipe, in_pipe, err_pipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (auto st = openPipe(out_pipe); !st)
    return base::Fail(base::Error::Wrap("open stdout pipe", st.error()));
  if (auto st = openPipe(in_pipe); !st) {
    closeAll();
    return base::Fail(base::Error::Wrap("open stdin pipe", st.error()));
  }
  if (auto st = openPipe(err_pipe); !st) {
    closeAll();
    return base::Fail(base::Error::Wrap("open stderr pipe", st.error()));
  }
  state->shutdown_fd = ::eventfd(0, EFD_CLOEXEC);
  state->stdin_close_fd = ::eventfd(0, EFD_CLOEXEC);
  state->exited_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->shutdown_fd < 0 || state->stdin_close_fd < 0 ||
      state->exited_fd < 0) {
    int err = errno;
    closeAll();
    return base::Fail(base::Error::Wrap(
        "start pi process", base::Error(base::SystemErrorText(err))));
  }

  std::string program = opts.program;
  std::vector<std::string> args = opts.args;
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_list;
  std::vector<char*> envp;
  if (opts.env) {
    env_list = dedupEnv(*opts.env);
    for (std::string& e : env_list) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // Nothing of ours but the three pipes reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // A group of its own: stopping reaches everything the child starts, and a
  // terminal's Ctrl-C reaches only us, who then stop the child in order.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  char** child_env = opts.env ? envp.data() : environ;
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr,
                                argv.data(), child_env)
               : ::posix_spawn(&pid, program.c_str(), &actions, &attr,
                               argv.data(), child_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  state->stdout_fd = out_pipe[0];
  state->stdin_fd = in_pipe[1];
  state->stderr_fd = err_pipe[0];
  out_pipe[0] = in_pipe[1] = err_pipe[0] = -1;
  closeAll();  // the child's ends
  if (rc != 0)
    return base::Fail(
        base::Error::Wrap("start pi process",
                          base::Error(fmt::format("exec: \"{}\": {}", program,
                                                  base::SystemErrorText(rc)))));

  state->pid = pid;
  for (int fd : {state->stdin_fd, state->stdout_fd, state->stderr_fd})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A larger pipe lets the child hand over a long line in fewer wake-ups;
  // the default size is fine where the system refuses.
  ::fcntl(state->stdout_fd, F_SETPIPE_SZ, kPipeSize);

  State* raw = state.get();
  state->reader = std::jthread([raw] { raw->readLoop(); });
  state->err_reader = std::jthread([raw] { raw->errLoop(); });
  state->waiter = std::jthread([raw] { raw->waitLoop(); });
  state->writer = std::jthread([raw] { raw->writeLoop(); });
  // Registered last: if the context has already ended it fires at once.
  state->life_kill.emplace(life.token(), std::function<void()>([raw] {
                             {
                               std::lock_guard lock(raw->mu);
                               raw->life_ended = true;
                             }
                             raw->Signal(SIGKILL);
                           }));
  return std::unique_ptr<Subprocess>(new Subprocess(std::move(state)));
}

Subprocess::Subprocess(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

Subprocess::~Subprocess() { state_->reclaim(); }

pid_t Subprocess::pid() const { return state_->pid; }

base::Status Subprocess::Write(const base::Context& ctx, std::string payload) {
  State& s = *state_;
  auto job = std::make_shared<State::WriteJob>();
  job->payload = std::move(payload);
  std::unique_lock lock(s.mu);
  if (s.stdin_closing) return base::Fail("write |1: file already closed");
  s.writes.push_back(job);
  s.cv.notify_all();
  if (!ctx.Wait(s.cv, lock, [&] { return job->result.has_value(); }))
    return base::Fail(*ctx.Err());
  return *job->result;
}

std::optional<base::Result<OutputItem>> Subprocess::Read(
    const base::Context& ctx, std::optional<Clock::time_point> until) {
  using R = base::Result<OutputItem>;
  State& s = *state_;
  std::unique_lock lock(s.mu);
  auto ready = [&] {
    return !s.lines.empty() || s.read_err.has_value() || s.shutdown;
  };
  bool ok = until ? ctx.WaitUntil(s.cv, lock, *until, ready)
                  : ctx.Wait(s.cv, lock, ready);
  if (!ok) {
    if (auto err = ctx.Err()) return R(base::Fail(*err));
    return std::nullopt;  // `until` passed
  }
  if (!s.lines.empty()) {
    // Only a full queue can have the reader waiting on it.
    bool was_full = s.lines.size() >= kLineQueueCapacity;
    State::Item item = std::move(s.lines.front());
    s.lines.pop_front();
    lock.unlock();
    if (was_full) s.cv.notify_all();
    switch (item.kind) {
      case State::Item::kLine:
        return R(OutputItem{std::move(item.line), 0});
      case State::Item::kSkipped:
        return R(OutputItem{std::string(), item.count});
      case State::Item::kTooLong:
        return R(base::Fail(base::Error(
            fmt::format("{}: agent output line longer than {} bytes",
                        ErrLineTooLong.message(), s.max_line_bytes),
            ErrLineTooLong)));
    }
  }
  if (s.read_err) return R(base::Fail(*s.read_err));
  // Reclaimed before the reader saw the end of the output.
  return R(base::Fail(ErrPiCrashed));
}

void Subprocess::Recycle(std::string&& line) {
  state_->recycle(std::move(line));
}

bool Subprocess::Ending() const {
  std::lock_guard lock(state_->mu);
  if (state_->read_err.has_value() || state_->life_ended ||
      state_->stdin_broken) {
    return true;
  }
  // A caller woken by the context's end may get here before the kill
  // that end triggers; the child is on its way out all the same.
  const base::Context& life = *state_->life;
  std::optional<base::Context::Clock::time_point> deadline = life.deadline();
  return life.Done() || (deadline && base::Context::Clock::now() >= *deadline);
}

void Subprocess::CloseStdin() { state_->closeStdin(); }

void Subprocess::Signal(int sig) { state_->Signal(sig); }

bool Subprocess::WaitExit(const base::Context& ctx, Clock::time_point until) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  return ctx.WaitUntil(s.cv, lock, until,
                       [&] { return s.exit_result.has_value(); });
}

std::optional<base::Status> Subprocess::ExitResult() const {
  std::lock_guard lock(state_->mu);
  return state_->exit_result;
}

std::string Subprocess::StderrTail() const {
  std::lock_guard lock(state_->mu);
  const std::string& tail = state_->stderr_tail;
  if (tail.size() <= kStderrTailBytes) return tail;
  size_t cut = tail.size() - kStderrTailBytes;
  size_t nl = tail.find('\n', cut - 1);
  if (nl != std::string::npos && nl + 1 < tail.size()) cut = nl + 1;
  return tail.substr(cut);
}

void Subprocess::Reclaim() { state_->reclaim(); }

}  // namespace pi
