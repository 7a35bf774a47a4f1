@echo off
rem Reads each HFE file dropped on this file back into a DSK file next to
rem it with trackloom-read.exe, one after another, names each with its
rem outcome and its damaged sectors, and keeps the window open until a key
rem is pressed. A DSK file that is there already is kept, and that disk
rem fails. A dropped folder gives the HFE files in it, not those of its
rem subfolders. At a prompt it takes names and patterns:
rem "Read back dropped disks.bat" *.hfe
rem trackloom-read.exe is the one in the bin folder beside this file, where
rem the .zip puts it.
rem
rem A name reaches a command only as the argument, which cmd expands once,
rem in quotes, or as the variable of the for loop, with delayed expansion
rem off, so that its % ^ & ( ) ; and ! stay as they are; never through call,
rem which would expand it a second time (a % lost, a ^ doubled).
rem "Convert dropped disks.bat" has the same shape.
setlocal DisableDelayedExpansion
set "reader=%~dp0bin\trackloom-read.exe"
set good=0
set damaged=0
set failed=0
if "%~1"=="" (
  echo Drop HFE files ^(.hfe^) or folders of them on this file to read them back into .dsk files.
  goto end
)
:next
if "%~1"=="" goto summary
set found=
set folder=
rem A name is taken as it is, quoted; a pattern as typed, for cmd to
rem expand; a folder gives its HFE files.
set items="%~1"
for /f "delims=*?" %%a in ("x%~1x") do if not "%%a"=="x%~1x" set items=%1
if exist "%~1\*" set folder=1
if defined folder (
  echo ^>^>^> the HFE files in "%~1", not those of its subfolders:
  pushd "%~1"
  set items=*.hfe
)
rem In the file's folder, the reader names each damaged sector by the
rem file's own name.
for %%f in (%items%) do (
  set found=1
  set failed_one=
  set damaged_one=
  set good_one=
  pushd "%%~dpf"
  "%reader%" -- "%%~nxf"
  if errorlevel 2 (
    set failed_one=1
  ) else (
    if errorlevel 1 (set damaged_one=1) else (set good_one=1)
  )
  popd
  if defined failed_one (
    echo ^>^>^> FAILED: "%%~nxf"
    set /a failed+=1
  )
  if defined damaged_one (
    echo ^>^>^> read back with damaged sectors: "%%~nxf" to "%%~nf.dsk"
    set /a damaged+=1
  )
  if defined good_one (
    echo ^>^>^> read back: "%%~nxf" to "%%~nf.dsk"
    set /a good+=1
  )
  echo.
)
if not defined found echo ^>^>^> FAILED: no HFE file matches "%~1"
if not defined found set /a failed+=1
if defined folder popd
shift
goto next

:summary
echo %good% read back, %damaged% with damaged sectors, %failed% failed.
:end
pause
if %failed% gtr 0 exit /b 2
if %damaged% gtr 0 exit /b 1
