; The Windows installer: a per-user install into %LOCALAPPDATA%\Programs\Tavrisol, no
; elevation (the program runs with the user's rights), a Start-menu shortcut and an
; uninstaller registered under HKCU. Before files are replaced or removed, the program's own
; engine and adapter are ended; after, the user's proxy setting is put back. Built by
; scripts/package.sh with
;   makensis -DVERSION=x.y.z -DFILES_DIR=<the files as installed> -DICON=<.ico> -DOUT_FILE=<.exe>
; The optional component "Full-system protection" asks for administrator rights once: the
; helper (tavrisol-helper.exe, run elevated from this install) copies itself, tun2socks.exe
; and wintun.dll to %ProgramFiles%\Tavrisol and installs its service there for this user; the
; uninstaller takes both away again (one more prompt).
; The user's data (%APPDATA%\app.tavrisol.vpn, %LOCALAPPDATA%\app.tavrisol.vpn) is never
; touched by an install or upgrade; the uninstaller removes it only when asked (the box on
; its components page, or /PURGE on its command line).

; 64-bit, like the program (and Wine here runs 64-bit programs only).
Target amd64-unicode
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!ifndef VERSION
  !error "VERSION, FILES_DIR, ICON and OUT_FILE must be defined (see scripts/package.sh)"
!endif
!ifndef FILES_DIR
  !error "FILES_DIR is not defined"
!endif

!define PRODUCT "Tavrisol"
!define PUBLISHER "Tavrisol"
!define APP_ID "app.tavrisol.vpn"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrisol"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The Evergreen WebView2 Runtime's client id, under EdgeUpdate.
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
; Where the helper service's programs live (administrators alone may change them).
!define SERVICE_DIR "$PROGRAMFILES64\Tavrisol"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\Tavrisol"
RequestExecutionLevel user
SetCompressor /SOLID lzma
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright 2026 ${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\tavrisol.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Tavrisol"
!insertmacro MUI_PAGE_LICENSE "${FILES_DIR}/LICENSES.txt"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!define MUI_COMPONENTSPAGE_TEXT_TOP "Tavrisol's program files will be removed. Tick the box to remove your settings and data as well."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The WebView2 Runtime: installed per machine (64- or 32-bit registry view) or per user.
; Sets $0 to its version, or "" when missing.
!macro FindWebView2Runtime
  StrCpy $0 ""
  SetRegView 64
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  SetRegView lastused
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
!macroend

; A running tavrisol.exe cannot be replaced or removed (Windows keeps a running program's
; file open): ask the user to quit it instead of leaving a half-replaced install. Silent runs
; end with exit code 2.
!macro EnsureNotRunning UN
Function ${UN}EnsureNotRunning
  ${IfNot} ${FileExists} "$INSTDIR\tavrisol.exe"
    Return
  ${EndIf}
  retry:
  ClearErrors
  FileOpen $0 "$INSTDIR\tavrisol.exe" a
  ${If} ${Errors}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Tavrisol is running. Quit it from its tray icon menu (Выход), then press Retry." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Quit
  ${EndIf}
  FileClose $0
FunctionEnd
!macroend
!insertmacro EnsureNotRunning ""
!insertmacro EnsureNotRunning "un."

; The engine and the adapter outlive the tray's "quit" (a connection does not end with the
; window), and a running program's file cannot be replaced: resources would be replaced half
; way. Only our own are ended, found by their path under the install folder; another xray
; or tun2socks on the machine is never touched. One that cannot be ended (started with
; more rights than the installer has) is left to the user. Silent runs end with exit code 2.
!macro EndOurComponents UN
; $1: the program file. Running when it cannot be opened for writing.
Function ${UN}EndOurComponent
  ${IfNot} ${FileExists} "$1"
    Return
  ${EndIf}
  retry:
  ClearErrors
  FileOpen $0 "$1" a
  ${IfNot} ${Errors}
    FileClose $0
    Return
  ${EndIf}
  ; The path goes through the environment, so no quoting of it can go wrong.
  System::Call 'kernel32::SetEnvironmentVariableW(w "TAVRISOL_COMPONENT", w r1) i'
  nsExec::Exec '"$SYSDIR\WindowsPowerShell\v1.0\powershell.exe" -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command "Get-Process | Where-Object { $$_.Path -eq $$env:TAVRISOL_COMPONENT } | Stop-Process -Force"'
  Pop $0
  ; The file is free once the process has gone: wait for that, five seconds at most.
  StrCpy $2 0
  ${Do}
    ClearErrors
    FileOpen $0 "$1" a
    ${IfNot} ${Errors}
      FileClose $0
      Return
    ${EndIf}
    IntOp $2 $2 + 1
    Sleep 250
  ${LoopUntil} $2 >= 20
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "A Tavrisol component is still running and could not be ended:$\r$\n$1$\r$\n$\r$\nEnd it (Task Manager, Details), then press Retry." /SD IDCANCEL IDRETRY retry
  SetErrorLevel 2
  Quit
FunctionEnd

Function ${UN}EndOurComponents
  StrCpy $1 "$INSTDIR\resources\xray.exe"
  Call ${UN}EndOurComponent
  StrCpy $1 "$INSTDIR\resources\tun2socks.exe"
  Call ${UN}EndOurComponent
FunctionEnd
!macroend
!insertmacro EndOurComponents ""
!insertmacro EndOurComponents "un."

; The user's proxy setting, put back by the program itself (its --restore-proxy does only
; that): a run that ended (the tray's "quit", or its engine ended here) may have left it
; pointing at the engine's port. A setting that is not ours is left as it is.
!macro RestoreProxy
  ${If} ${FileExists} "$INSTDIR\tavrisol.exe"
    nsExec::Exec '"$INSTDIR\tavrisol.exe" --restore-proxy'
    Pop $0
  ${EndIf}
!macroend


Section "Tavrisol" SecProgram
  SectionIn RO
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; An upgrade replaces the program's files; what an older version shipped and this one
  ; does not is removed first. The user's data lives outside this folder.
  RMDir /r "$INSTDIR\resources"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\WebView2Loader.dll"
  File /r "${FILES_DIR}/*"
  ; With the program of this version: an older one may not know the request.
  !insertmacro RestoreProxy
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Tavrisol.lnk" "$INSTDIR\tavrisol.exe" "" "$INSTDIR\tavrisol.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tavrisol.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section /o "Full-system protection (a system service; asks for administrator rights)" SecService
  SetShellVarContext current
  ; The user it is for: this installer's user, as the helper reads it from this process.
  nsExec::ExecToStack '"$INSTDIR\tavrisol-helper.exe" --user-sid'
  Pop $0
  Pop $1
  ${Do}
    StrCpy $2 $1 1 -1
    ${If} $2 != "$\r"
    ${AndIf} $2 != "$\n"
      ${Break}
    ${EndIf}
    StrCpy $1 $1 -1
  ${Loop}
  StrCpy $2 $1 4
  ${If} $0 != 0
  ${OrIf} $2 != "S-1-"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Full-system protection was not installed: the current user could not be read." /SD IDOK
    Return
  ${EndIf}
  ExecShellWait "runas" "$INSTDIR\tavrisol-helper.exe" "--setup --user $1" SW_HIDE
  ${IfNot} ${FileExists} "${SERVICE_DIR}\tavrisol-helper.exe"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Full-system protection was not installed (administrator rights were not given). Tavrisol works in proxy mode; run this installer again to add it." /SD IDOK
  ${EndIf}
SectionEnd

Function .onInit
  ; An upgrade brings the installed service up to this version too.
  ${If} ${FileExists} "${SERVICE_DIR}\tavrisol-helper.exe"
    SectionSetFlags ${SecService} ${SF_SELECTED}
  ${EndIf}
  Call EnsureNotRunning
  Call EndOurComponents
  !insertmacro FindWebView2Runtime
  ${If} $0 == ""
    ; Silent installs go on (/SD IDOK): the runtime can be installed afterwards.
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "Tavrisol needs the Microsoft Edge WebView2 Runtime to show its window, and it is not installed on this computer.$\r$\n$\r$\nInstall it from ${WEBVIEW2_DOWNLOAD} (Microsoft's Evergreen Runtime), then start Tavrisol.$\r$\n$\r$\nPress OK to install Tavrisol now, or Cancel to stop." /SD IDOK IDOK +2
    Abort
  ${EndIf}
FunctionEnd

Section "un.Tavrisol" SecUnProgram
  SectionIn RO
  SetShellVarContext current
  ; The login entry the program sets when the user asks it to start with Windows.
  DeleteRegValue HKCU "${RUN_KEY}" "Tavrisol"
  ; Before the program (and the data that holds the saved setting) goes.
  !insertmacro RestoreProxy
  Delete "$SMPROGRAMS\Tavrisol.lnk"
  ; The service and its folder in Program Files, while the helper that removes them is here.
  ${If} ${FileExists} "${SERVICE_DIR}\tavrisol-helper.exe"
  ${AndIf} ${FileExists} "$INSTDIR\tavrisol-helper.exe"
    ExecShellWait "runas" "$INSTDIR\tavrisol-helper.exe" "--teardown" SW_HIDE
  ${EndIf}
  Delete "$INSTDIR\tavrisol-helper.exe"
  RMDir /r "$INSTDIR\resources"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\tavrisol.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\LICENSES.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Remove my settings and data" SecUnData
  SetShellVarContext current
  RMDir /r "$APPDATA\${APP_ID}"
  RMDir /r "$LOCALAPPDATA\${APP_ID}"
SectionEnd

Function un.onInit
  Call un.EnsureNotRunning
  Call un.EndOurComponents
  ; /PURGE: the box ticked from the command line (for silent uninstalls).
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecUnData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
