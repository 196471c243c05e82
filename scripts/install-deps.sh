#!/usr/bin/env bash
# Installs the Debian packages the build needs and every program the tests
# drive: only what is missing, quietly.
set -euo pipefail
pkgs=(
  g++ cmake ninja-build pkg-config git ccache lsof
  openssh-client  # ssh-keygen for SSH keys set-up; its tests make real keys
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libcurl4-openssl-dev libboost1.81-dev libssl-dev
  libsodium-dev libre2-dev libarchive-dev zlib1g-dev libstb-dev libqrcodegencpp-dev libfmt-dev
  lsof procps  # programs the runner starts: open working folders, agent processes
  python3 sqlite3  # tests: plistlib behind the fake plutil, a real quarantine database
  zbar-tools  # tests: zbarimg reads the set-up window's QR codes back
  tmux  # tests: the set-up wizard answered at a real terminal
  openssl  # tests: the app's resources checked against their digests
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
