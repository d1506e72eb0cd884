// What parallel analysis buys: one review of a 24-file change by the real Pi
// agent, whose model (the scripted server) answers each turn after a fixed
// delay, run with 1, 2, 4 and 8 agents. Prints the wall time of each run, its
// ratio to the run with one agent, and the peak memory of the process tree
// (the sum of the resident sizes of this process and every descendant,
// sampled every 50 ms; pages shared between processes count once per
// process). The target is parallel 4 at most 0.35x parallel 1.
//
// Usage: parallel_benchmark [FILES] [DELAY_MS] [N...]  (24, 1000, 1 2 4 8)
#include <dirent.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "fakes/fake_model.h"
#include "review/reviewer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class Change24 : public scm::Client {
 public:
  explicit Change24(int files) {
    for (int i = 0; i < files; ++i) {
      std::string path = fmt::format("src/module_{:02}.py", i);
      changes_.push_back(
          {path, path,
           fmt::format("@@ -1,3 +1,4 @@\n def handler_{0}(req):\n-    return "
                       "load(req)\n+    data = load(req)\n+    return "
                       "data[{0}]\n",
                       i)});
    }
  }
  void Close() override {}
  base::Result<std::shared_ptr<scm::Review>> GetReview(
      const base::Context&, scm::ReviewRef) override {
    return std::make_shared<scm::Review>(
        scm::Review{.Title = "Split the handlers",
                    .State = "opened",
                    .Author = "dev",
                    .SourceBranch = "feature",
                    .TargetBranch = "main",
                    .HeadSHA = "0123abcd"});
  }
  base::Result<std::vector<scm::Change>> ListChanges(
      const base::Context&, const scm::ReviewRef&) override {
    return changes_;
  }
  base::Result<std::vector<scm::Comment>> ListReviewComments(
      const base::Context&, const scm::ReviewRef&) override {
    return std::vector<scm::Comment>{};
  }

 private:
  std::vector<scm::Change> changes_;
};

// Resident kilobytes of `pid` and its descendants.
long TreeRssKb(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string key;
    long value = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("PPid:")) parent[pid] = std::atoi(line.c_str() + 5);
      if (line.starts_with("VmRSS:")) value = std::atol(line.c_str() + 6);
    }
    rss[pid] = value;
  }
  ::closedir(d);
  long total = 0;
  for (const auto& [pid, kb] : rss) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += kb;
        break;
      }
    }
  }
  return total;
}

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  size_t findings = 0;
  size_t errors = 0;
};

Run ReviewOnce(int parallel, int files, const pi::Config& cfg) {
  Change24 client(files);
  review::PRReviewer reviewer = review::New(client, cfg);
  reviewer.setParallel(parallel);
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::jthread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), TreeRssKb(::getpid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  scm::ReviewRef ref;
  ref.Provider = "gitlab";
  ref.Host = "git.example.com";
  ref.ProjectID = "g/p";
  ref.Number = 7;
  auto result =
      reviewer.Review(base::Context::WithTimeout(base::Context::Background(),
                                                 std::chrono::minutes(20)),
                      ref);
  Run run;
  run.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  done = true;
  sampler.join();
  run.peak_kb = peak;
  if (!result) {
    fmt::print(stderr, "review failed: {}\n", result.error().message());
    std::exit(1);
  }
  run.findings = result->Findings.size();
  run.errors = result->FileErrors ? result->FileErrors->size() : 0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 24;
  int delay_ms = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::vector<int> counts;
  for (int i = 3; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 2, 4, 8};
  const fs::path agent = fs::path(ORVIK_SOURCE_DIR) / "agent";
  if (!fs::exists(agent / "node_modules/.bin/pi")) {
    fmt::print(stderr, "the Pi agent is not installed: run `npm ci` in {}\n",
               agent.string());
    return 1;
  }
  char tmpl[] = "/tmp/orvik-parallel-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path temp = tmpl;
  fs::create_directories(temp / "home");

  // Every turn's first answer (the one a model thinks about) waits.
  fakes::FakeModelServer model([&](const fakes::ModelRequest& req) {
    fakes::ModelReply reply = fakes::ReviewScript(req);
    if (req.last_role == "user")
      reply.delay = std::chrono::milliseconds(delay_ms);
    return reply;
  });
  if (!model.Start()) return 1;

  fakes::AgentFolder folder;
  folder.dir = (temp / "agent").string();
  folder.base_url = model.BaseURL();
  if (!fakes::WriteAgentFolder(folder)) return 1;
  pi::Config cfg;
  cfg.BinaryPath = (agent / "pi").string();
  cfg.Args = fakes::AgentArgs(
      folder, std::string(ORVIK_SOURCE_DIR) + "/extensions/pr-review.ts");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.starts_with("HOME=") || entry.starts_with("PI_")) continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + (temp / "home").string());
  env.push_back("PI_OFFLINE=1");
  env.push_back("PI_CODING_AGENT_DIR=" + (temp / "agent").string());
  cfg.Env = std::move(env);

  // The review's progress lines would drown the figures.
  if (std::getenv("ORVIK_BENCH_LOG") == nullptr)
    std::freopen("/dev/null", "w", stderr);
  double first = 0;
  std::vector<std::string> lines;
  for (int n : counts) {
    Run run = ReviewOnce(n, files, cfg);
    if (first == 0) first = run.seconds;
    lines.push_back(fmt::format(
        "parallel {}: wall {:.1f} s ({:.2f}x the first), peak memory of the "
        "process tree {:.0f} MB, {} findings, {} file errors",
        n, run.seconds, run.seconds / first, run.peak_kb / 1024.0, run.findings,
        run.errors));
    fmt::print("{}\n", lines.back());
    std::fflush(stdout);
  }
  model.Stop();
  fs::remove_all(temp);
  return 0;
}
