#!/usr/bin/env bash
# Installs every Debian package listed in scripts/packages.txt that is not installed yet.
# Idempotent: does nothing (and never calls apt-get) when everything is present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wanted=()
while IFS= read -r line; do
  pkg=${line%%#*}; pkg=${pkg//[[:space:]]/}
  [ -n "$pkg" ] || continue
  wanted+=("$pkg")
done < "$here/packages.txt"
# One query for the whole list: each dpkg-query run reads the whole package
# database, a large part of a second per package when run once per package.
declare -A installed=()
while IFS=$'\t' read -r pkg status; do
  if [ "$status" = "install ok installed" ]; then installed[${pkg%%:*}]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for pkg in "${wanted[@]}"; do
  [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[install-deps] installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# pure-ftpd cannot be installed next to vsftpd (both provide ftp-server): its
# program is unpacked into a folder of its own for the FTP tests.
pure_dir=/opt/qmtest/pure-ftpd
if [ ! -x "$pure_dir/usr/sbin/pure-ftpd" ]; then
  echo "[install-deps] unpacking pure-ftpd into $pure_dir"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  work=$(mktemp -d)
  (cd "$work" && apt-get download pure-ftpd >/dev/null 2>&1 || { $SUDO apt-get update -q && apt-get download pure-ftpd; })
  $SUDO mkdir -p "$pure_dir"
  $SUDO dpkg-deb -x "$work"/pure-ftpd_*.deb "$pure_dir"
  rm -rf "$work"
fi
