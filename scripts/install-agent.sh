#!/usr/bin/env bash
# Installs the pinned Pi agent and the Node.js release it runs on into
# agent/node_modules (`npm ci` from agent/package-lock.json), unless they are
# there already and the lock file has not changed since. Only npm is needed:
# the system's own Node.js merely runs npm. Start the agent with agent/pi.
set -euo pipefail
cd "$(dirname "$0")/../agent"
if [ -x node_modules/.bin/node ] && [ -e node_modules/.bin/pi ] &&
  [ node_modules/.package-lock.json -nt package-lock.json ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "install-agent.sh: npm is missing (run scripts/install-deps.sh)" >&2
  exit 1
fi
echo "[install-agent] installing the pinned Pi agent and Node.js (npm ci in agent/)" >&2
npm ci --no-audit --no-fund --loglevel=error >&2
