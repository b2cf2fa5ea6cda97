// The one-line installers: a shell script for Linux and macOS, a command-prompt script and a
// PowerShell script for Windows, each fetching the matching release file from this portal.

#include <algorithm>
#include <cctype>

#include "web/handler.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kShell = R"SH(#!/bin/sh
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
)SH";

constexpr std::string_view kCmd = R"CMD(@echo off
setlocal EnableDelayedExpansion
REM Quorvan Windows installer (command prompt).
REM cmd:        curl.exe -fsSL @BASE@/download/install.cmd -o "%TEMP%\quorvan-install.cmd" && "%TEMP%\quorvan-install.cmd"
REM PowerShell: curl.exe -fsSL @BASE@/download/install.cmd -o "$env:TEMP\quorvan-install.cmd"; & "$env:TEMP\quorvan-install.cmd"
REM Do not use the Linux/macOS install.sh on Windows.

set "BASE_URL=@BASE@"
set "BIN=quorvan.exe"
set "DIR=%LOCALAPPDATA%\Quorvan"
set "DEST=%DIR%\%BIN%"

where curl.exe >nul 2>&1
if errorlevel 1 (
  echo quorvan install: need curl.exe ^(Windows 10+^)
  exit /b 1
)

set "ARCH=amd64"
if /I "%PROCESSOR_ARCHITECTURE%"=="ARM64" set "ARCH=arm64"
if /I "%PROCESSOR_ARCHITEW6432%"=="ARM64" set "ARCH=arm64"
set "ASSET=quorvan-windows-%ARCH%.exe"
set "URL=%BASE_URL%/download/f/%ASSET%"
echo Quorvan: downloading %ASSET%...
echo Downloading %ASSET% from %URL%

if not exist "%DIR%" mkdir "%DIR%" 2>nul
if not exist "%DIR%" (
  echo quorvan install: cannot create !DIR!
  exit /b 1
)

curl.exe -fsSL -o "%DEST%" "%URL%"
if errorlevel 1 (
  echo quorvan install: binary missing for windows/!ARCH! ^(404?^). Files: !BASE_URL!/download
  exit /b 1
)
if not exist "%DEST%" (
  echo quorvan install: download failed
  exit /b 1
)

set "USERPATH="
for /f "skip=2 tokens=2,*" %%A in ('reg query "HKCU\Environment" /v Path 2^>nul') do set "USERPATH=%%B"
set "FOUND=0"
for %%P in ("!USERPATH:;=" "!") do if /I "%%~P"=="%DIR%" set "FOUND=1"
if "!FOUND!"=="0" (
  if defined USERPATH (set "NEWPATH=!USERPATH!;!DIR!") else (set "NEWPATH=!DIR!")
  setx PATH "!NEWPATH!" >nul 2>&1
  if errorlevel 1 (
    echo quorvan install: could not update user PATH; add manually: !DIR!
  ) else (
    echo Added to user PATH: !DIR!
  )
)
echo Installed: %DEST%
"%DEST%" version 2>nul
echo Done. Next: quorvan client — docs: %BASE_URL%/docs
endlocal & set "PATH=%DIR%;%PATH%"
)CMD";

constexpr std::string_view kPs1 = R"PS(# Quorvan Windows installer for PowerShell (secondary fallback).
# Preferred (cmd): curl.exe -fsSL @BASE@/download/install.cmd -o "%TEMP%\quorvan-install.cmd" && "%TEMP%\quorvan-install.cmd"
# Usage: irm @BASE@/download/install.ps1 | iex
#    or: powershell -ExecutionPolicy Bypass -Command "irm @BASE@/download/install.ps1 | iex"
# Review first: irm @BASE@/download/install.ps1
# Do not use the Linux/macOS install.sh on Windows.
$ErrorActionPreference = "Stop"

try { [Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12 } catch {}

$BaseUrl = "@BASE@"
$rawArch = "$([System.Runtime.InteropServices.RuntimeInformation]::OSArchitecture)".ToLower()
if (-not $rawArch) { $rawArch = "$env:PROCESSOR_ARCHITECTURE".ToLower() }
switch ($rawArch) {
  "x64"   { $arch = "amd64" }
  "amd64" { $arch = "amd64" }
  "arm64" { $arch = "arm64" }
  default { throw "unsupported arch ($rawArch)" }
}

$asset = "quorvan-windows-$arch.exe"
$url = "$BaseUrl/download/f/$asset"
$dir = Join-Path $env:LOCALAPPDATA "Quorvan"
$dest = Join-Path $dir "quorvan.exe"
Write-Host "Quorvan: downloading $asset…"
Write-Host "Downloading $asset from $url"
New-Item -ItemType Directory -Force -Path $dir | Out-Null

try {
  Invoke-WebRequest -UseBasicParsing -Uri $url -OutFile $dest
} catch {
  $first = $_
  $curl = Get-Command curl.exe -ErrorAction SilentlyContinue
  $ok = $false
  if ($curl) {
    & curl.exe -fsSL -o $dest $url
    $ok = ($LASTEXITCODE -eq 0)
  }
  if (-not $ok) { throw "binary missing for windows/$arch. Files: $BaseUrl/download. $($first.Exception.Message)" }
}

$userPath = [Environment]::GetEnvironmentVariable("Path", "User")
if (-not $userPath) { $userPath = "" }
if (-not (($userPath -split ";") -contains $dir)) {
  $newPath = if ($userPath) { "$userPath;$dir" } else { $dir }
  [Environment]::SetEnvironmentVariable("Path", $newPath, "User")
  Write-Host "Added to user PATH: $dir"
}
$env:Path = "$dir;$env:Path"

Write-Host "Installed: $dest"
try { & $dest version } catch {}
Write-Host "Done. Next: quorvan client — docs: $BaseUrl/docs"
)PS";

bool plainHost(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
           c == '[' || c == ']';
  });
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const auto at = text.find(from, pos);
    out += text.substr(pos, at == std::string_view::npos ? text.npos : at - pos);
    if (at == std::string_view::npos) return out;
    out += to;
    pos = at + from.size();
  }
}

}  // namespace

std::string Handler::installBaseURL(const Request& request) const {
  std::string origin = publicOrigin(request);
  const auto sep = origin.find("://");
  const std::string scheme = origin.substr(0, sep);
  std::string host = origin.substr(sep + 3);
  while (!host.empty() && host.back() == '/') host.pop_back();
  // The host goes into scripts inside quotes; anything beyond a host name's own characters
  // is not trusted there, and the configured domain stands in.
  if (!plainHost(host)) host = cfg_.Domain;
  std::string base = scheme + "://" + host;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

Response Handler::serveInstaller(const Request& request, InstallScript which) const {
  if (request.Method() != "GET" && request.Method() != "HEAD") {
    Response r = Response::Plain(405, "method not allowed");
    r.Set("Allow", "GET, HEAD");
    return r;
  }
  std::string_view text = kShell;
  std::string type = "text/plain; charset=utf-8";
  std::string file = "install.sh";
  switch (which) {
    case InstallScript::kShell:
      type = "text/x-shellscript; charset=utf-8";
      break;
    case InstallScript::kPowerShell:
      text = kPs1;
      file = "install.ps1";
      break;
    case InstallScript::kCmd:
      text = kCmd;
      file = "install.cmd";
      break;
  }
  Response r = Response::Text(200, type, request.Method() == "HEAD" ? std::string()
                                                                     : replaceAll(text, "@BASE@", installBaseURL(request)));
  r.Set("Content-Disposition", "inline; filename=\"" + file + "\"");
  r.Set("Cache-Control", "no-cache");
  return r;
}

}  // namespace quorvan::web
