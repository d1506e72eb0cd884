#!/usr/bin/env bash
# Reviews one code change with orvik-review-agent.
#
#   scripts/review.sh --pr URL [flags...]
#       Reviews a real merge or pull request. Settings come from
#       orvik-review.toml (in the current directory) and the environment,
#       exactly as for the binary; every argument is passed through to
#       build/orvik-review-agent. Unless PI_BINARY is set, the pinned Pi agent
#       is installed into agent/ and used; unless an extension folder is
#       configured, the repository's extensions/ is.
#
#   scripts/review.sh [--post] [flags...]
#       Local demo, offline: a sample Forgejo pull request (demo/forgejo/)
#       served on 127.0.0.1, the real Pi agent with extensions/pr-review.ts,
#       and a scripted local model instead of a language model. Prints the
#       dry-run report; with --post it posts to the fake server instead and
#       then prints the comments the server received. Extra flags (for
#       example --output report.json) are passed to the binary.
#
# Installs missing dependencies and builds the programs it runs first (into
# ./build, or $ORVIK_BUILD_DIR; build output goes to standard error, so
# standard output carries only the review's own output). Everything the demo
# starts is stopped when the script ends, however it ends.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD

log() { printf '[review.sh] %s\n' "$*" >&2; }

has_pr=false
post=false
ext_flag=false
config_file=orvik-review.toml
expect_config=false
for arg in "$@"; do
  if $expect_config; then
    config_file=$arg
    expect_config=false
    continue
  fi
  case "$arg" in
    -pr | --pr | -pr=* | --pr=*) has_pr=true ;;
    -post | --post | -post=true | --post=true) post=true ;;
    -extension-dir | --extension-dir | -extension-dir=* | --extension-dir=*)
      ext_flag=true
      ;;
    -config | --config) expect_config=true ;;
    -config=* | --config=*) config_file=${arg#*=} ;;
  esac
done

bash scripts/install-deps.sh >&2
build=${ORVIK_BUILD_DIR:-build}
[[ "$build" = /* ]] || build=$root/$build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >&2

# ---- a real change ----
if $has_pr; then
  cmake --build "$build" -j"${JOBS:-2}" --target orvik-review-agent >&2
  if [ -z "${PI_BINARY:-}" ]; then
    bash scripts/install-agent.sh
    export PI_BINARY=$root/agent/pi
  fi
  cd "$caller"
  # The value of `key` in the [pi] table of the configuration file (a plain
  # reading of simple `key = "value"` lines), empty when absent.
  pi_setting() {
    [ -n "$config_file" ] && [ -f "$config_file" ] || return 0
    awk -v key="$1" '
      /^[ \t]*\[/ { table = $0; gsub(/[ \t\[\]]/, "", table); next }
      table == "pi" && $0 ~ "^[ \t]*" key "[ \t]*=" {
        sub(/^[^=]*=[ \t]*"/, ""); sub(/".*$/, ""); print; exit
      }' "$config_file"
  }
  # The repository's extension unless one is configured: by flag, by
  # PI_EXTENSION_DIR or pi.extension_dir, or as pr-review.ts in the
  # coding-agent folder's extensions/.
  extra=()
  if ! $ext_flag && [ -z "${PI_EXTENSION_DIR:-}" ] &&
    [ -z "$(pi_setting extension_dir)" ]; then
    agent_dir=${PI_CODING_AGENT_DIR:-$(pi_setting coding_agent_dir)}
    if [ -z "$agent_dir" ] || [ ! -f "$agent_dir/extensions/pr-review.ts" ]; then
      extra=(--extension-dir "$root/extensions")
    fi
  fi
  exec "$build/orvik-review-agent" "${extra[@]}" "$@"
fi

# ---- local demo ----
bash scripts/install-agent.sh
cmake --build "$build" -j"${JOBS:-2}" \
  --target orvik-review-agent fake_forgejo_server fake_model_server >&2
fakes=$build/tests/fakes
for program in "$build/orvik-review-agent" "$fakes/fake_forgejo_server" "$fakes/fake_model_server"; do
  if [ ! -x "$program" ]; then
    log "missing $program after the build"
    exit 1
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvik-demo.XXXXXX")
pids=()
cleanup() {
  local status=$?
  exec 9>&- || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Both servers read this pipe and stop at its end, so they also go when the
# script is killed outright and its traps never run.
mkfifo "$tmp/lifeline"
"$fakes/fake_model_server" --agent-dir "$tmp/agent" \
  --extension extensions/pr-review.ts --answers demo/model-answers.json \
  --port-file "$tmp/model.port" \
  --idle-timeout 1800 --watch-stdin <"$tmp/lifeline" &
pids+=($!)
"$fakes/fake_forgejo_server" --dir demo/forgejo --token demo-token \
  --requests-log "$tmp/requests.jsonl" \
  <"$tmp/lifeline" >"$tmp/forgejo.out" &
pids+=($!)
exec 9>"$tmp/lifeline"

# Waits until `file` has a first line holding a port number; prints it.
wait_for_port() {
  local file=$1 name=$2 pid=$3 port=""
  for _ in $(seq 300); do
    if [ -s "$file" ]; then
      port=$(head -n 1 "$file" | tr -d '[:space:]')
      if [[ "$port" =~ ^[0-9]+$ ]]; then
        echo "$port"
        return 0
      fi
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      log "$name exited before it was ready"
      return 1
    fi
    sleep 0.1
  done
  log "$name did not start within 30 seconds"
  return 1
}
model_port=$(wait_for_port "$tmp/model.port" "fake model server" "${pids[0]}")
forgejo_port=$(wait_for_port "$tmp/forgejo.out" "fake Forgejo server" "${pids[1]}")
mkdir -p "$tmp/home"

url="http://127.0.0.1:$forgejo_port/demo/fetcher/pulls/1"
log "demo: Forgejo on 127.0.0.1:$forgejo_port, scripted model on 127.0.0.1:$model_port"
log "demo: reviewing $url"

# Only the demo's settings: no configuration file, and none of the user's
# review settings leak in. HOME and PI_OFFLINE keep the agent inside $tmp.
status=0
env -u SCM_PROVIDER -u PI_EXTENSION_DIR -u PI_LLM_THINKING_LEVEL \
  -u MAX_RETRIES -u ANCHOR_MIN_SCORE -u DRY_RUN -u LOG_LEVEL \
  HOME="$tmp/home" PI_OFFLINE=1 \
  SCM_BASE_URL="http://127.0.0.1:$forgejo_port" SCM_TOKEN=demo-token \
  PI_BINARY="$root/agent/pi" \
  PI_CODING_AGENT_DIR="$tmp/agent" \
  PI_LLM_PROVIDER=fakellm PI_LLM_MODEL=fake-model \
  "$build/orvik-review-agent" --config "" --pr "$url" "$@" 9>&- || status=$?
if $post && [ "$status" -eq 0 ]; then
  "$root/agent/node_modules/.bin/node" scripts/posted-comments.js \
    "$tmp/requests.jsonl"
fi
exit "$status"
