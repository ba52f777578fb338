; The Windows installer of Tavrin Desktop, built by makensis (packaging/windows/
; installer.cmake) with these defines:
;   PROGRAM       the tavrin.exe to install
;   ICON          the program's icon file
;   FOLDER_CHECK  tavrin-folder-check.exe (folder_check.cpp), run from the
;                 installer's temporary folder
;   VERSION       "0.0.5" (PRODUCT_VERSION "v0.0.5" is what the program shows)
;   OUTFILE       where the installer goes
;
; Per machine, under Program Files (or the folder the first install went to),
; for all users: a Start-menu shortcut and an entry in the installed-programs
; list. Its pages are Persian, right to left, for a user whose Windows speaks
; Persian, English for everyone else. A running Tavrin is asked to quit first
; (the quit request, README); a file still in use is replaced or removed when
; Windows restarts. The uninstaller removes what this installed and leaves the
; user's own data (the log folder and the store).
; A 64-bit installer for a 64-bit program: it writes the 64-bit registry and
; Program Files without redirection.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
; A file that cannot be written stops the install rather than staying old.
AllowSkipFiles off

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WordFunc.nsh"
!include "x64.nsh"

!define APP_NAME "Tavrin Desktop"
!define PUBLISHER "tavrin"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TavrinDesktop"
; The Evergreen WebView2 runtime's registration with Edge's updater.
!define WEBVIEW2_KEY "SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_LINK "https://developer.microsoft.com/microsoft-edge/webview2/"
; The program's quit request: a named event in the user's session (README).
!define QUIT_REQUEST "Local\Tavrin.Quit"
; How long a running copy is given to quit, in tenths of a second.
!define QUIT_WAIT 100

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP_NAME}"
; An upgrade goes where the first install went.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${APP_NAME} installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE InstallFolderLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first is the one for a Windows whose language is neither: the
; installer picks the user's interface language when it has it.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Farsi"

LangString Only64Bit ${LANG_ENGLISH} "${APP_NAME} runs on 64-bit Windows only."
LangString Only64Bit ${LANG_FARSI} "${APP_NAME} فقط روی ویندوز ۶۴ بیتی اجرا می‌شود."
LangString NewerInstalled ${LANG_ENGLISH} "A newer version of ${APP_NAME} ($0) is installed.$\r$\n$\r$\nReplace it with the older version ${VERSION}?"
LangString NewerInstalled ${LANG_FARSI} "نسخهٔ جدیدتری از ${APP_NAME} ($0) نصب است.$\r$\n$\r$\nآیا نسخهٔ قدیمی‌تر ${VERSION} جای آن نصب شود؟"
LangString FolderWritable ${LANG_ENGLISH} "Users without administrator rights can change the folder$\r$\n$INSTDIR$\r$\n$\r$\n${APP_NAME} runs with administrator rights, so it cannot be installed there. Choose a folder only administrators can change, such as one under Program Files."
LangString FolderWritable ${LANG_FARSI} "کاربرانی که دسترسی مدیر ندارند می‌توانند پوشهٔ زیر را تغییر دهند:$\r$\n$INSTDIR$\r$\n$\r$\n${APP_NAME} با دسترسی مدیر اجرا می‌شود، پس نمی‌توان آن را آنجا نصب کرد. پوشه‌ای را انتخاب کنید که فقط مدیران بتوانند تغییرش دهند، مانند پوشه‌ای در Program Files."
LangString QuitAsked ${LANG_ENGLISH} "Asked the running ${APP_NAME} to quit"
LangString QuitAsked ${LANG_FARSI} "از ${APP_NAME} در حال اجرا خواسته شد بسته شود"
LangString StillRunning ${LANG_ENGLISH} "${APP_NAME} is still running.$\r$\n$\r$\nQuit it from its icon in the notification area (Exit), then choose Retry. Ignore goes on: the files in use are replaced when Windows restarts. Abort stops here."
LangString StillRunning ${LANG_FARSI} "${APP_NAME} هنوز در حال اجراست.$\r$\n$\r$\nآن را از نمادش در ناحیهٔ اعلان‌ها (خروج) ببندید و سپس «تلاش دوباره» را بزنید. با «نادیده گرفتن» کار ادامه می‌یابد و فایل‌های در حال استفاده پس از راه‌اندازی دوبارهٔ ویندوز جایگزین می‌شوند. «لغو» کار را متوقف می‌کند."
LangString AfterRestart ${LANG_ENGLISH} "Files in use are replaced when Windows restarts"
LangString AfterRestart ${LANG_FARSI} "فایل‌های در حال استفاده پس از راه‌اندازی دوبارهٔ ویندوز جایگزین می‌شوند"
LangString WebView2Missing ${LANG_ENGLISH} "${APP_NAME} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nGet the Evergreen WebView2 Runtime from Microsoft at$\r$\n${WEBVIEW2_LINK}"
LangString WebView2Missing ${LANG_FARSI} "${APP_NAME} به Microsoft Edge WebView2 Runtime نیاز دارد که روی این رایانه نصب نیست.$\r$\n$\r$\nآن را (Evergreen WebView2 Runtime) از این نشانی مایکروسافت بگیرید:$\r$\n${WEBVIEW2_LINK}"

; Asks every running copy in this session to quit, as its tray's Exit does,
; then waits until none holds the request and the installed program can be
; written: also an older copy that does not listen, or one of another session,
; which the user is asked to quit. Silent, it goes on after the wait (what is
; still in use is replaced at the restart). The caller checks for the abort.
!macro QUIT_RUNNING un
Function ${un}QuitRunning
  Push $0
  Push $1
retry:
  System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "${QUIT_REQUEST}") p.r0'
  ${If} $0 P<> 0
    System::Call 'kernel32::SetEvent(p r0)'
    System::Call 'kernel32::CloseHandle(p r0)'
    DetailPrint "$(QuitAsked)"
  ${EndIf}
  StrCpy $1 0
wait:
  Call ${un}Running
  Pop $0
  StrCmp $0 0 done
  IntOp $1 $1 + 1
  IntCmp $1 ${QUIT_WAIT} 0 0 ask
  Sleep 100
  Goto wait
ask:
  MessageBox MB_ABORTRETRYIGNORE|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDIGNORE IDRETRY retry IDIGNORE ignore
  Pop $1
  Pop $0
  Abort
ignore:
  DetailPrint "$(AfterRestart)"
done:
  Pop $1
  Pop $0
FunctionEnd

; Pushes 1 while a copy of the program is running, else 0.
Function ${un}Running
  Push $0
  System::Call 'kernel32::OpenEventW(i 0x00100000, i 0, w "${QUIT_REQUEST}") p.r0'
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    StrCpy $0 1
  ${ElseIfNot} ${FileExists} "$INSTDIR\tavrin.exe"
    StrCpy $0 0
  ${Else}
    ; A running image cannot be opened for writing.
    ClearErrors
    FileOpen $0 "$INSTDIR\tavrin.exe" a
    ${If} ${Errors}
      StrCpy $0 1
    ${Else}
      FileClose $0
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
  Exch $0
FunctionEnd
!macroend
!insertmacro QUIT_RUNNING ""
!insertmacro QUIT_RUNNING "un."

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "$(Only64Bit)" /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  ; An older version over a newer one only when the user says so; never silently.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $0 != ""
    ${VersionCompare} "$0" "${VERSION}" $1
    ${If} $1 == 1
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(NewerInstalled)" /SD IDNO IDYES +2
      Abort
    ${EndIf}
  ${EndIf}
  ; No folder page is shown: check the folder given (or remembered) now.
  ${If} ${Silent}
    Call CheckInstallFolder
    Pop $0
    StrCmp $0 0 +2
    Abort
  ${EndIf}
FunctionEnd

; Pushes 0 when only administrators can change $INSTDIR, else 1 (after
; saying why). The folder is made first: a new one takes its rights from
; the folder above it.
Function CheckInstallFolder
  Push $0
  Push $1
  StrCpy $1 0
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    CreateDirectory "$INSTDIR"
    StrCpy $1 1
  ${EndIf}
  InitPluginsDir
  File "/oname=$PLUGINSDIR\tavrin-folder-check.exe" "${FOLDER_CHECK}"
  ClearErrors
  ExecWait '"$PLUGINSDIR\tavrin-folder-check.exe" "$INSTDIR"' $0
  ${If} ${Errors}
    StrCpy $0 2
  ${EndIf}
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "$(FolderWritable)" /SD IDOK
    ${If} $1 == 1
      RMDir "$INSTDIR"
    ${EndIf}
    StrCpy $0 1
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

Function InstallFolderLeave
  Call CheckInstallFolder
  Pop $0
  StrCmp $0 0 +2
  Abort
FunctionEnd

; The program shows its page in the WebView2 runtime, which Windows 11 and
; most Windows 10 machines have; without it, say where to get it.
Function CheckWebView2
  SetRegView 32
  ReadRegStr $0 HKLM "${WEBVIEW2_KEY}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "${WEBVIEW2_KEY}" "pv"
  ${EndIf}
  SetRegView 64
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "Microsoft Edge WebView2 Runtime not found: ${WEBVIEW2_LINK}"
    MessageBox MB_OK|MB_ICONINFORMATION "$(WebView2Missing)" /SD IDOK
  ${Else}
    DetailPrint "Microsoft Edge WebView2 Runtime $0 found"
  ${EndIf}
FunctionEnd

Section "Install"
  Call QuitRunning
  SetOutPath "$INSTDIR"
  ; Written beside it, then moved in place: when the old one is still in use,
  ; the move is made when Windows restarts, so the old program never stays
  ; under the new version's name.
  File "/oname=tavrin.exe.new" "${PROGRAM}"
  Delete "$INSTDIR\tavrin.exe"
  Rename /REBOOTOK "$INSTDIR\tavrin.exe.new" "$INSTDIR\tavrin.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\tavrin.exe" "" "$INSTDIR\tavrin.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tavrin.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  Call CheckWebView2
SectionEnd

; A silent install that had to leave a file for the restart says so in its
; exit code, as Windows installers do (ERROR_SUCCESS_REBOOT_REQUIRED).
Function .onInstSuccess
  ${If} ${Silent}
  ${AndIf} ${RebootFlag}
    SetErrorLevel 3010
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

; Only what the installer wrote: the user's logs (%AppData%\tavrin) and store
; (.tavrin-DataStore.json in the profile) stay.
Section "Uninstall"
  Call un.QuitRunning
  Delete /REBOOTOK "$INSTDIR\tavrin.exe"
  Delete "$INSTDIR\tavrin.exe.new"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

Function un.onUninstSuccess
  ${If} ${Silent}
  ${AndIf} ${RebootFlag}
    SetErrorLevel 3010
  ${EndIf}
FunctionEnd
