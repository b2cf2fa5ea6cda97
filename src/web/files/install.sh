#!/bin/sh
# Quorvan installer for Linux and macOS.
# Windows (cmd): curl.exe -fsSL @BASE@/download/install.cmd -o "%TEMP%\quorvan-install.cmd" && "%TEMP%\quorvan-install.cmd"
# Review first: curl -fsSL @BASE@/download/install.sh
set -eu

BASE_URL='@BASE@'
BIN_NAME="quorvan"

say() { printf '%s\n' "$*"; }
err() { printf 'quorvan install: %s\n' "$*" >&2; exit 1; }

for c in uname mktemp chmod mv mkdir; do
  command -v "$c" >/dev/null 2>&1 || err "need command: $c"
done
if command -v curl >/dev/null 2>&1; then
  fetch() { curl -fsSL -o "$2" "$1"; }
elif command -v wget >/dev/null 2>&1; then
  fetch() { wget -q -O "$2" "$1"; }
else
  err "need curl or wget"
fi

os_raw=$(uname -s)
os=$(printf '%s' "$os_raw" | tr '[:upper:]' '[:lower:]')
case "$os" in
  linux|darwin) ;;
  msys*|cygwin*|mingw*) err "on Windows use: curl.exe -fsSL $BASE_URL/download/install.cmd -o \"%TEMP%\\quorvan-install.cmd\" && \"%TEMP%\\quorvan-install.cmd\"" ;;
  *) err "unsupported OS ($os_raw)" ;;
esac

machine=$(uname -m)
case "$machine" in
  x86_64|amd64) arch=amd64 ;;
  aarch64|arm64) arch=arm64 ;;
  *) err "unsupported arch ($machine)" ;;
esac

asset="quorvan-$os-$arch"
url="$BASE_URL/download/f/$asset"
say "Quorvan: downloading $asset…"
say "Downloading $asset from $url"

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT INT TERM HUP
fetch "$url" "$tmp" || err "binary missing for $os/$arch (404?). Files: $BASE_URL/download"
chmod +x "$tmp"

sudo_cmd=""
if [ -n "${QUORVAN_INSTALL_DIR:-}" ]; then
  dest="$QUORVAN_INSTALL_DIR"
  mkdir -p "$dest"
elif [ -d /usr/local/bin ] && [ -w /usr/local/bin ]; then
  dest=/usr/local/bin
elif command -v sudo >/dev/null 2>&1; then
  dest=/usr/local/bin
  sudo_cmd=sudo
  say "Installing to /usr/local/bin (sudo may prompt)…"
else
  dest="$HOME/.local/bin"
  mkdir -p "$dest"
  say "No sudo: installing to $dest"
fi

target="$dest/$BIN_NAME"
if [ -n "$sudo_cmd" ]; then
  sudo mkdir -p "$dest"
  sudo mv "$tmp" "$target"
else
  mv "$tmp" "$target"
fi
if [ "$os" = "darwin" ] && command -v xattr >/dev/null 2>&1; then
  $sudo_cmd xattr -d com.apple.quarantine "$target" 2>/dev/null || true
fi
say "Installed: $target"

case ":$PATH:" in
  *":$dest:"*) ;;
  *)
    say ""
    say "This path is not in PATH. Add:"
    say "  export PATH=\"$dest:\$PATH\""
    say "e.g. in ~/.bashrc or ~/.zshrc"
    ;;
esac

if version=$("$target" version 2>/dev/null); then
  say "$version"
fi
say "Done. Next: quorvan client — docs: $BASE_URL/docs"
