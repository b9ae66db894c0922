; The Windows installer: Program Files, a Start-menu entry, an uninstaller listed
; under Apps & features. What the user made (settings, passwords, logs under
; %APPDATA% and %LOCALAPPDATA%) is theirs: the uninstaller leaves it.
; makensis -DVERSION=1.2.1 -DPAYLOAD=dir -DFILES=files.nsh -DUNFILES=unfiles.nsh -DOUTFILE=x.exe installer.nsi
; A 64-bit installer: the program is 64-bit, and it runs where only 64-bit Wine is.
Target amd64-unicode
!include "x64.nsh"
!include "LogicLib.nsh"

!define APPNAME "Veyra Assistant"
!define REGKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VeyraAssistant"

Name "${APPNAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APPNAME}"
InstallDirRegKey HKLM "${REGKEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
Icon "${ICON}"
UninstallIcon "${ICON}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APPNAME}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APPNAME} installer"
VIAddVersionKey "LegalCopyright" "Veyra Assistant developers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${APPNAME} needs 64-bit Windows."
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  !include "${FILES}"
  File "/oname=veyra-assistant.ico" "${ICON}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${APPNAME}"
  ${If} ${FileExists} "$INSTDIR\veyra-assistant.exe"
    CreateShortcut "$SMPROGRAMS\${APPNAME}\${APPNAME}.lnk" "$INSTDIR\veyra-assistant.exe" "" "$INSTDIR\veyra-assistant.exe" 0
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\veyra-cli.exe"
    ; A console program: the entry opens a command prompt in its folder with its help shown.
    CreateShortcut "$SMPROGRAMS\${APPNAME}\${APPNAME} (command line).lnk" "$SYSDIR\cmd.exe" '/k cd /d "$INSTDIR" && veyra-cli.exe --help' "$INSTDIR\veyra-assistant.ico" 0
  ${EndIf}

  WriteRegStr HKLM "${REGKEY}" "DisplayName" "${APPNAME}"
  WriteRegStr HKLM "${REGKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${REGKEY}" "Publisher" "Veyra Assistant developers"
  WriteRegStr HKLM "${REGKEY}" "DisplayIcon" "$INSTDIR\veyra-assistant.ico"
  WriteRegStr HKLM "${REGKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${REGKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${REGKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${REGKEY}" "NoModify" 1
  WriteRegDWORD HKLM "${REGKEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${REGKEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  ; Only what the installer put there, by name: a folder the user chose may hold
  ; other files.
  !include "${UNFILES}"
  Delete "$INSTDIR\veyra-assistant.ico"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APPNAME}\${APPNAME}.lnk"
  Delete "$SMPROGRAMS\${APPNAME}\${APPNAME} (command line).lnk"
  RMDir "$SMPROGRAMS\${APPNAME}"
  DeleteRegKey HKLM "${REGKEY}"
SectionEnd
