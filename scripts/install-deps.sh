#!/usr/bin/env bash
# Installs everything kubox-quarn needs to build, test and run its demo on
# Debian bookworm.  A no-op when every package is already present.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  python3 python3-dev python3-numpy python3-pytest pybind11-dev
  tetgen qhull-bin
)
# The second compiler is wanted only by `make build-clang`.
if [[ "${1:-}" == "--clang" ]]; then
  packages+=(clang-14)
fi

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
