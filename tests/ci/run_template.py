#!/usr/bin/python3
"""Runs a CI template of ci/ the way its CI system would, against fakes.

    run_template.py gitlab|forgejo|forgejo-target SOURCE_DIR BUILD_DIR

Parses the template as YAML, checks what a CI system relies on (the trigger,
the report artifact, no checkout of the change), then runs the template's
own script lines with the variables GitLab or Forgejo set, pointed at a fake
server, the scripted model server and the real Pi agent, with
orvik-review-agent from the build on PATH. Exits 0 when the job ran the
review as expected and left its report file, 1 with the reasons otherwise.
Everything it starts is stopped before it exits.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import yaml

TOKEN = "ci-template-token"
JOB_TIMEOUT = 240  # seconds; the job normally takes a few


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


class Servers:
    """The fake SCM server and the scripted model, stopped on exit."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            if p.stdin:
                p.stdin.close()  # both servers stop at the end of stdin
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def start(self, args, **kw):
        p = subprocess.Popen(args, stdin=subprocess.PIPE, **kw)
        self.procs.append(p)
        return p

    def scm(self, program, args):
        """Starts a fake SCM server; returns its base URL."""
        p = self.start([program] + args, stdout=subprocess.PIPE, text=True)
        line = p.stdout.readline().strip()
        check(line.isdigit(), f"{program} printed no port: {line!r}")
        return f"http://127.0.0.1:{line}"

    def model(self, program, agent_dir, extension, answers=None):
        port_file = os.path.join(self.tmp, "model.port")
        args = [program, "--agent-dir", agent_dir, "--extension", extension,
                "--port-file", port_file, "--idle-timeout", "600",
                "--watch-stdin"]
        if answers:
            args += ["--answers", answers]
        p = self.start(args)
        for _ in range(300):
            if os.path.exists(port_file) and open(port_file).read().strip():
                return
            check(p.poll() is None, "the model server exited early")
            time.sleep(0.1)
        raise Failure("the model server did not start")


def run_job(script, env, cwd):
    """Runs `script` with bash in a process group of its own."""
    p = subprocess.Popen(["bash", "--noprofile", "--norc", "-c", script],
                         env=env, cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=JOB_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        raise Failure(f"the job ran over {JOB_TIMEOUT} s:\n{err[-4000:]}")
    finally:
        # Nothing the job started may outlive it.
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return p.returncode, out, err


def base_env(tmp, source, build, agent_dir):
    """What every job sees besides its CI variables: a clean environment,
    the binary on PATH, and the project's settings for the scripted model."""
    bin_dir = os.path.join(tmp, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    os.symlink(os.path.join(build, "orvik-review-agent"),
               os.path.join(bin_dir, "orvik-review-agent"))
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    return {
        "PATH": bin_dir + ":/usr/local/bin:/usr/bin:/bin",
        "HOME": home,
        "LANG": "C.UTF-8",
        "CI": "true",
        "PI_BINARY": os.path.join(source, "agent", "pi"),
        "PI_CODING_AGENT_DIR": agent_dir,
        "PI_OFFLINE": "1",
        "ORVIK_TEST_REQUEST_INTERVAL_MS": "10",
    }, {
        # The project's own variables for the model.
        "PI_LLM_PROVIDER": "fakellm",
        "PI_LLM_MODEL": "fake-model",
    }


def requests_of(log):
    with open(log) as f:
        return [json.loads(line) for line in f if line.strip()]


# ---- GitLab ----

def gitlab(source, build, tmp, path):
    doc = yaml.safe_load(open(path))
    jobs = {k: v for k, v in doc.items()
            if isinstance(v, dict) and "script" in v and not k.startswith(".")}
    check(list(jobs) == ["orvik-review"], f"jobs: {list(jobs)}")
    job = jobs["orvik-review"]
    rules = job.get("rules", [])
    check(len(rules) == 1 and rules[0].get("if") ==
          '$CI_PIPELINE_SOURCE == "merge_request_event"',
          f"the job must run in merge request pipelines only: {rules}")
    report = job["artifacts"]["reports"]["codequality"]
    check(job["artifacts"].get("when") == "always",
          "the report must be kept when the gate fails the job")
    lines = job.get("before_script", []) + job["script"]
    check(any(f"--codequality {report}" in l for l in lines),
          "the script must write the codequality artifact")
    check(not any("CI_JOB_TOKEN" in l for l in lines),
          "CI_JOB_TOKEN cannot post notes")

    agent_dir = os.path.join(tmp, "agent")
    env, project_vars = base_env(tmp, source, build, agent_dir)
    log = os.path.join(tmp, "requests.jsonl")
    fakes = os.path.join(build, "tests", "fakes")
    with Servers(tmp) as servers:
        base = servers.scm(os.path.join(fakes, "fake_gitlab_server"),
                           ["--dir", os.path.join(source, "tests", "fakes",
                                                  "fake_gitlab_data"),
                            "--project", "demo-group/demo-project", "--iid",
                            "1", "--token", TOKEN, "--requests-log", log])
        servers.model(os.path.join(fakes, "fake_model_server"), agent_dir,
                      os.path.join(source, "extensions", "pr-review.ts"))
        # GitLab serves projects over https; the fake speaks http on the same
        # host and port, and the API calls go to CI_SERVER_URL.
        project_url = base.replace("http:", "https:", 1) + \
            "/demo-group/demo-project"
        # What GitLab sets for a merge request pipeline.
        env.update({
            "GITLAB_CI": "true",
            "CI_SERVER_URL": base,
            "CI_API_V4_URL": base + "/api/v4",
            "CI_PIPELINE_SOURCE": "merge_request_event",
            "CI_PROJECT_URL": project_url,
            "CI_PROJECT_PATH": "demo-group/demo-project",
            "CI_PROJECT_DIR": tmp,
            "CI_MERGE_REQUEST_IID": "1",
            "CI_MERGE_REQUEST_PROJECT_URL": project_url,
            "CI_MERGE_REQUEST_PROJECT_PATH": "demo-group/demo-project",
            "CI_JOB_TOKEN": "job-token-the-server-refuses",
        })
        env.update(project_vars)
        env["ORVIK_REVIEW_TOKEN"] = TOKEN  # the masked project variable
        for name, value in job.get("variables", {}).items():
            env[name] = str(value)
        # The runner's shell: stop at the first failing line.
        script = "set -eo pipefail\n" + "\n".join(lines) + "\n"
        code, out, err = run_job(script, env, tmp)
    check(code == 0, f"the job exited {code}:\n{err[-6000:]}")
    data = json.load(open(os.path.join(tmp, report)))
    check(isinstance(data, list) and data, f"empty report: {data!r}")
    posted = [r for r in requests_of(log) if r["method"] == "POST"]
    check(posted, "nothing was posted")
    print(f"gitlab: exit 0, {len(data)} entries in {report}, "
          f"{len(posted)} POST requests")


# ---- Forgejo ----

EXPR = re.compile(r"\$\{\{\s*(.*?)\s*\}\}")


def evaluate(expr, contexts):
    """The expressions the templates use: dotted lookups, quoted strings,
    `a || b`, and the status functions. Anything else fails the test, so a
    template cannot rely on what this runner does not model."""
    if "||" in expr:
        for part in expr.split("||"):
            value = evaluate(part.strip(), contexts)
            if value:
                return value
        return ""
    if expr in ("always()", "success()"):
        return True
    if re.fullmatch(r"'[^']*'", expr):
        return expr[1:-1]
    check(re.fullmatch(r"[A-Za-z_][\w.-]*", expr), f"unknown expression {expr}")
    root, *rest = expr.split(".")
    check(root in contexts, f"unknown context {root} in {expr}")
    value = contexts[root]
    for key in rest:
        value = value.get(key, "") if isinstance(value, dict) else ""
    return value


def substitute(text, contexts):
    return EXPR.sub(lambda m: str(evaluate(m.group(1), contexts)), str(text))


def forgejo(source, build, tmp, path, target):
    doc = yaml.safe_load(open(path))
    trigger = doc.get("on", doc.get(True))  # YAML 1.1 reads `on` as true
    event = "pull_request_target" if target else "pull_request"
    check(isinstance(trigger, dict) and list(trigger) == [event],
          f"the workflow must run on {event} only: {trigger}")
    check(list(doc["jobs"]) == ["review"], f"jobs: {list(doc['jobs'])}")
    job = doc["jobs"]["review"]
    steps = job["steps"]
    for step in steps:
        uses = step.get("uses", "")
        check("checkout" not in uses,
              "the workflow must never check out the change's code")
    runs = [s for s in steps if "run" in s]
    check(len(runs) == 1, "one step runs the review")

    agent_dir = os.path.join(tmp, "agent")
    env, project_vars = base_env(tmp, source, build, agent_dir)
    log = os.path.join(tmp, "requests.jsonl")
    fakes = os.path.join(build, "tests", "fakes")
    demo = os.path.join(source, "demo")
    with Servers(tmp) as servers:
        base = servers.scm(os.path.join(fakes, "fake_forgejo_server"),
                           ["--dir", os.path.join(demo, "forgejo"), "--token",
                            TOKEN, "--requests-log", log])
        servers.model(os.path.join(fakes, "fake_model_server"), agent_dir,
                      os.path.join(source, "extensions", "pr-review.ts"),
                      os.path.join(demo, "model-answers.json"))
        # The pull_request variant gets by with the automatic token; the
        # target variant must prefer the secret (the automatic token here is
        # one the server refuses).
        secrets = {"ORVIK_REVIEW_TOKEN": TOKEN} if target else {}
        contexts = {
            "github": {
                "server_url": base,
                "repository": "demo/fetcher",
                "event_name": event,
                "token": "refused-token" if target else TOKEN,
                "event": {"pull_request": {"number": 1}},
            },
            "secrets": secrets,
            "vars": dict(project_vars,
                         ORVIK_REVIEW_IMAGE="orvik-review-agent:test"),
            "env": {},
        }
        env.update({
            "GITHUB_ACTIONS": "true",
            "GITHUB_SERVER_URL": base,
            "GITHUB_REPOSITORY": "demo/fetcher",
            "GITHUB_EVENT_NAME": event,
            "GITHUB_WORKSPACE": tmp,
        })
        for scope in (doc.get("env", {}), job.get("env", {}),
                      runs[0].get("env", {})):
            for name, value in scope.items():
                env[name] = substitute(value, contexts)
        check(EXPR.search(runs[0]["run"]) is None,
              "the run step should take its values from env")
        # A run step's default shell on Linux runners.
        script = "set -eo pipefail\n" + runs[0]["run"]
        code, out, err = run_job(script, env, tmp)
    # The demo's model reports high findings: the gate fails the job.
    check(code == 3, f"the job exited {code}, want 3:\n{err[-6000:]}")
    last = err.rstrip("\n").split("\n")[-1]
    check(last.startswith("fail-on high: "), f"last line: {last}")
    sarif = os.path.join(tmp, "orvik-review.sarif")
    check(os.path.exists(sarif), "no SARIF report")
    check(json.load(open(sarif))["runs"][0]["results"], "empty SARIF report")
    posted = [r for r in requests_of(log) if r["method"] == "POST"]
    check(posted, "nothing was posted")
    print(f"{event}: exit 3 ({last}), {len(posted)} POST requests")


def main():
    kind, source, build = sys.argv[1:4]
    tmp = tempfile.mkdtemp(prefix="orvik-ci-template.")
    try:
        if not os.path.exists(os.path.join(source, "agent", "node_modules",
                                           ".bin", "pi")):
            raise Failure("the Pi agent is not installed: run "
                          "scripts/install-agent.sh")
        ci = os.path.join(source, "ci")
        if kind == "gitlab":
            gitlab(source, build, tmp,
                   os.path.join(ci, "gitlab", "orvik-review.gitlab-ci.yml"))
        elif kind == "forgejo":
            forgejo(source, build, tmp,
                    os.path.join(ci, "forgejo", "orvik-review.yml"), False)
        elif kind == "forgejo-target":
            forgejo(source, build, tmp,
                    os.path.join(ci, "forgejo", "orvik-review-target.yml"),
                    True)
        else:
            raise Failure(f"unknown template kind {kind}")
    except Failure as e:
        print(f"{kind}: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
