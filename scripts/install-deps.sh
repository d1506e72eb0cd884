#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsimdjson-dev
  libtomlplusplus-dev libre2-dev libutf8proc-dev libfmt-dev libspdlog-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  # tests/ci: reports checked against their schemas, CI templates parsed
  python3-jsonschema python3-yaml
  # cpack's DEB generator computes the package's dependencies with file(1)
  # and dpkg-shlibdeps (dpkg-dev, part of build-essential)
  file
)
# clang-19 builds the fuzz targets; it is optional for everything else.
optional=(clang-19 libclang-rt-19-dev)

missing=()
for p in "${packages[@]}" "${optional[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# npm installs the pinned Pi agent and the Node.js release it runs on
# (scripts/install-agent.sh); the distribution's own Node.js only runs npm.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt_get=(apt-get)
  [ "$(id -u)" -eq 0 ] || apt_get=(sudo apt-get)
  "${apt_get[@]}" update -qq
  "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
