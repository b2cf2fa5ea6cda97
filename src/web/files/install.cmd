@echo off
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

REM The user's own Path, read raw from the registry and written back with its kind: setx
REM would cut it at 1,024 characters, and the PATH this script sees also holds the system's folders.
REM Setting and removing a variable through .NET tells open programs the environment changed.
REM Exit 0: added; 2: already there; anything else: not changed.
set "QUORVAN_DIR=!DIR!"
powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command "$d = $env:QUORVAN_DIR; $k = [Microsoft.Win32.Registry]::CurrentUser.CreateSubKey('Environment'); $p = [string]$k.GetValue('Path', '', 'DoNotExpandEnvironmentNames'); if (($p -split ';') -contains $d) { exit 2 }; $kind = if ($k.GetValueNames() -contains 'Path') { $k.GetValueKind('Path') } else { 'ExpandString' }; $k.SetValue('Path', ((@($p.TrimEnd(';'), $d) | Where-Object { $_ }) -join ';'), $kind); [Environment]::SetEnvironmentVariable('QUORVAN_PATH_SET', '1', 'User'); [Environment]::SetEnvironmentVariable('QUORVAN_PATH_SET', $null, 'User'); exit 0" >nul 2>&1
set "PATHRC=!errorlevel!"
if "!PATHRC!"=="0" echo Added to user PATH: !DIR!
if not "!PATHRC!"=="0" if not "!PATHRC!"=="2" echo quorvan install: could not update user PATH; add manually: !DIR!
echo Installed: %DEST%
"%DEST%" version 2>nul
echo Done. Next: quorvan client - docs: %BASE_URL%/docs
endlocal & set "PATH=%DIR%;%PATH%"
