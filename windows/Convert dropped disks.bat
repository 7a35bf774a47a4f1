@echo off
rem Converts each disk image dropped on this file (.dsk or .aim) into an HFE
rem file next to it, one after another, names each disk with its outcome,
rem and keeps the window open until a key is pressed. A dropped folder gives
rem the disks in it, not those of its subfolders. At a prompt it takes names
rem and patterns: "Convert dropped disks.bat" *.dsk *.aim
rem trackloom.exe is the one in the bin folder beside this file, where the
rem .zip puts it.
rem
rem A name reaches a command only as the argument, which cmd expands once,
rem in quotes, or as the variable of the for loop, with delayed expansion
rem off, so that its % ^ & ( ) ; and ! stay as they are; never through call,
rem which would expand it a second time (a % lost, a ^ doubled).
rem "Read back dropped disks.bat" has the same shape.
setlocal DisableDelayedExpansion
set "trackloom=%~dp0bin\trackloom.exe"
set converted=0
set failed=0
if "%~1"=="" (
  echo Drop disk images ^(.dsk, .aim^) or folders of them on this file to convert them to .hfe files.
  goto end
)
:next
if "%~1"=="" goto summary
set found=
set folder=
rem A name is taken as it is, quoted; a pattern as typed, for cmd to
rem expand; a folder gives its disks.
set items="%~1"
for /f "delims=*?" %%a in ("x%~1x") do if not "%%a"=="x%~1x" set items=%1
if exist "%~1\*" set folder=1
if defined folder (
  echo ^>^>^> the disks in "%~1", not those of its subfolders:
  pushd "%~1"
  set items=*.dsk *.aim
)
for %%f in (%items%) do (
  set found=1
  set ok=
  rem trackloom.exe fails with exit status -1.
  "%trackloom%" "%%~ff" .hfe
  if errorlevel 0 if not errorlevel 1 (set ok=1)
  if defined ok (
    echo ^>^>^> converted: "%%~nxf" to "%%~nf.hfe"
    set /a converted+=1
  ) else (
    echo ^>^>^> FAILED: "%%~nxf"
    set /a failed+=1
  )
  echo.
)
if not defined found echo ^>^>^> FAILED: no disk matches "%~1"
if not defined found set /a failed+=1
if defined folder popd
shift
goto next

:summary
echo %converted% converted, %failed% failed.
:end
pause
if %failed% gtr 0 exit /b 1
