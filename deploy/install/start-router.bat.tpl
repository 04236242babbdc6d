@echo off
rem Starts the Ombrix router with the hub this script came from and that hub's catalog
rem public key, so the router accepts only catalogs signed by this hub. Keep it next to
rem ombrix.exe, or install with PowerShell:  irm {{HUB_URL}}/downloads/install.ps1 ^| iex
rem Extra arguments go to the router, for example: start-router.bat -addr :8302
setlocal
set "HUB_URL={{HUB_URL}}"
set "PUBKEY={{PUBKEY}}"
cd /d "%~dp0"
if not exist "ombrix.exe" if exist "%LOCALAPPDATA%\Ombrix\ombrix.exe" cd /d "%LOCALAPPDATA%\Ombrix"
if not exist "ombrix.exe" goto missing
if defined PUBKEY goto pinned
ombrix.exe router -hub "%HUB_URL%" %*
goto done
:pinned
ombrix.exe router -hub "%HUB_URL%" -pubkey "%PUBKEY%" %*
:done
if errorlevel 1 pause
exit /b %errorlevel%
:missing
echo ombrix: ombrix.exe was not found next to this script or in "%LOCALAPPDATA%\Ombrix".
echo ombrix: install it with PowerShell: irm %HUB_URL%/downloads/install.ps1 ^| iex
pause
exit /b 1
