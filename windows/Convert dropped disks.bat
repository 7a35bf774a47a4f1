@echo off
rem Converts each disk image dropped on this file (.dsk or .aim) into an HFE
rem file next to it, one after another, names each disk with its outcome,
rem and keeps the window open until a key is pressed. At a prompt it takes
rem names and patterns: "Convert dropped disks.bat" *.dsk *.aim
rem trackloom.exe is the one in the bin folder beside this file, where the
rem .zip puts it.
setlocal
set "trackloom=%~dp0bin\trackloom.exe"
set converted=0
set failed=0
if "%~1"=="" (
  echo Drop disk images ^(.dsk, .aim^) on this file to convert them to .hfe files.
  goto end
)
:next
if "%~1"=="" goto summary
set found=
for %%f in (%1) do call :convert "%%~ff"
if not defined found (
  echo ^>^>^> FAILED: no disk matches "%~1"
  set /a failed+=1
)
shift
goto next

:convert
set found=1
"%trackloom%" "%~1" .hfe
if errorlevel 0 if not errorlevel 1 goto converted
echo ^>^>^> FAILED: "%~nx1"
set /a failed+=1
goto separate
:converted
echo ^>^>^> converted: "%~nx1" to "%~n1.hfe"
set /a converted+=1
:separate
echo.
exit /b 0

:summary
echo %converted% converted, %failed% failed.
:end
pause
if %failed% gtr 0 exit /b 1
