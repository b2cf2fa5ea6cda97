# Quorvan Windows installer for PowerShell (secondary fallback).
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
Write-Host "Quorvan: downloading $asset..."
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

# The user's own Path, read raw and written back with its kind (an expandable value keeps its
# %USERPROFILE% references); setting and removing a variable through .NET then tells open
# programs that the environment changed.
$envKey = [Microsoft.Win32.Registry]::CurrentUser.CreateSubKey('Environment')
$userPath = [string]$envKey.GetValue('Path', '', 'DoNotExpandEnvironmentNames')
if (-not (($userPath -split ";") -contains $dir)) {
  $kind = if ($envKey.GetValueNames() -contains 'Path') { $envKey.GetValueKind('Path') } else { 'ExpandString' }
  $newPath = (@($userPath.TrimEnd(";"), $dir) | Where-Object { $_ }) -join ";"
  $envKey.SetValue('Path', $newPath, $kind)
  [Environment]::SetEnvironmentVariable('QUORVAN_PATH_SET', '1', 'User')
  [Environment]::SetEnvironmentVariable('QUORVAN_PATH_SET', $null, 'User')
  Write-Host "Added to user PATH: $dir"
}
$env:Path = "$dir;$env:Path"

Write-Host "Installed: $dest"
try { & $dest version } catch {}
Write-Host "Done. Next: quorvan client - docs: $BaseUrl/docs"
