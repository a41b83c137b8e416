#!/usr/bin/env bash
# Makes sure the Debian packages in scripts/packages.txt are installed.
# As root it installs the missing ones with apt-get; otherwise it prints the
# one apt-get line to run and fails, so that a build does not start only to
# stop later on a missing header.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=$(sed -e 's/#.*//' scripts/packages.txt | tr -s ' \t' '\n' | grep -v '^$' || true)

if ! command -v dpkg-query >/dev/null; then
    echo "deps: no dpkg-query here, not checking packages; needed:" $pkgs >&2
    exit 0
fi

missing=()
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    echo "deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
    exit 0
fi

echo "deps: missing packages: ${missing[*]}" >&2
echo "deps: install them with:" >&2
echo "    sudo apt-get install -y ${missing[*]}" >&2
exit 1
