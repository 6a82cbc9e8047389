#!/usr/bin/env bash
# Installs every Debian package listed in scripts/packages.txt that is not installed yet.
# Idempotent: does nothing (and never calls apt-get) when everything is present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()
while IFS= read -r line; do
  pkg=${line%%#*}; pkg=$(echo "$pkg" | tr -d '[:space:]')
  [ -n "$pkg" ] || continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done < "$here/packages.txt"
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
