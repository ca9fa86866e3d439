{ Velkarin for Free Pascal and Delphi: add this unit to a program's uses
  clause and call ProcSpeedCalc.

  The library is loaded at run time, on the first call (or by LoadVelkarin):
  on Windows Velkarin.dll by its full path, from the folder of the module
  that holds this unit (the program, or the DLL or package it is compiled
  into), through the wide API, so that any folder name works; on Linux
  libVelkarin.so.1 by its soname, which the dynamic loader finds through
  LD_LIBRARY_PATH and the system's library directories. Neither searches
  the current directory, and neither needs the libVelkarin.so link of the
  -dev package, which a link-time "external" would. See README.md beside
  this file. }
unit Velkarin;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

{$IFNDEF FPC}{$IFNDEF MSWINDOWS}
  {$MESSAGE FATAL 'Velkarin.pas: Delphi on Windows only; elsewhere, FPC'}
{$ENDIF}{$ENDIF}

interface

uses
  SysUtils;

{$IFNDEF FPC}{$IFNDEF UNICODE}
type
  { Delphi before 2009 has no UnicodeString; its WideString holds the same
    UTF-16 text. }
  UnicodeString = WideString;
{$ENDIF}{$ENDIF}

type
  { The library cannot be used; the message names the file and the reason. }
  EVelkarinError = class(Exception);
  { It cannot be loaded. }
  EVelkarinLoadError = class(EVelkarinError);
  { It was loaded but has no ProcSpeedCalc. }
  EVelkarinNoExport = class(EVelkarinError);

{ The processor's clock rate in MHz: time-stamp-counter cycles across one
  second of the system's high-resolution counter. Blocks the calling thread
  for about a second; any number of threads may call it at once. 0.0 means
  the system gives no figure. Raises EVelkarinError if the library cannot be
  used. }
function ProcSpeedCalc: Single;

{ Loads the library now, if it is not loaded yet, so that a missing library
  shows before the first measurement. Raises EVelkarinError. }
procedure LoadVelkarin;

{ The file LoadVelkarin loads: on Windows the full path of Velkarin.dll in
  the folder of the module that holds this unit, on Linux the soname. }
function VelkarinLibraryPath: UnicodeString;

implementation

{$IFNDEF MSWINDOWS}
uses
  dynlibs;
{$ENDIF}

type
  TProcSpeedCalc = function: Single; cdecl;

var
  Calc: TProcSpeedCalc = nil;

{$IFDEF MSWINDOWS}
{ The few kernel32 functions used, declared here so that Free Pascal and
  every Delphi from 7 on read them alike (their Windows units differ in
  handle types and var parameters). Handles are pointers, as in C. }
const
  Kernel = 'kernel32.dll';
  LoadWithAlteredSearchPath = $00000008;
  SearchDllLoadDir = $00000100;      { LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR }
  SearchDefaultDirs = $00001000;     { LOAD_LIBRARY_SEARCH_DEFAULT_DIRS }
  FormatFromSystem = $00001000;      { FORMAT_MESSAGE_FROM_SYSTEM }
  FormatIgnoreInserts = $00000200;   { FORMAT_MESSAGE_IGNORE_INSERTS }
  GenericRead = $80000000;
  ShareAll = $00000007;              { read, write and delete }
  OpenExisting = 3;
  BadExeFormat = 193;                { ERROR_BAD_EXE_FORMAT }
  FileIsDll = $2000;                 { IMAGE_FILE_DLL }

function LoadLibraryExW(FileName: PWideChar; Reserved: Pointer;
  Flags: LongWord): Pointer; stdcall; external Kernel name 'LoadLibraryExW';
function FreeLibrary(Module: Pointer): LongBool; stdcall;
  external Kernel name 'FreeLibrary';
function GetProcAddress(Module: Pointer; Name: PAnsiChar): Pointer; stdcall;
  external Kernel name 'GetProcAddress';
function GetModuleHandleW(Name: PWideChar): Pointer; stdcall;
  external Kernel name 'GetModuleHandleW';
function GetModuleFileNameW(Module: Pointer; Name: PWideChar;
  Size: LongWord): LongWord; stdcall; external Kernel name 'GetModuleFileNameW';
function GetLastError: LongWord; stdcall; external Kernel name 'GetLastError';
function FormatMessageW(Flags: LongWord; Source: Pointer; MessageId,
  LanguageId: LongWord; Buffer: PWideChar; Size: LongWord;
  Arguments: Pointer): LongWord; stdcall; external Kernel name 'FormatMessageW';
function CreateFileW(Name: PWideChar; Access, Share: LongWord;
  Security: Pointer; Disposition, Attributes: LongWord;
  Template: Pointer): Pointer; stdcall; external Kernel name 'CreateFileW';
function ReadFile(Handle: Pointer; Buffer: Pointer; Size: LongWord;
  var Done: LongWord; Overlapped: Pointer): LongBool; stdcall;
  external Kernel name 'ReadFile';
function SetFilePointer(Handle: Pointer; Distance: LongInt; High: Pointer;
  Method: LongWord): LongWord; stdcall; external Kernel name 'SetFilePointer';
function CloseHandle(Handle: Pointer): LongBool; stdcall;
  external Kernel name 'CloseHandle';

{ The module that holds this unit: the program, or the DLL or package it is
  compiled into. }
function ThisModule: Pointer;
begin
  Result := Pointer(HInstance);
end;

{ GetModuleFileNameW truncates to the buffer without saying so: grow it
  until the name fits, for paths past MAX_PATH. }
function ModuleFileName(Module: Pointer): UnicodeString;
var
  Size, Length: LongWord;
begin
  Size := 260;
  repeat
    SetLength(Result, Size);
    Length := GetModuleFileNameW(Module, PWideChar(Result), Size);
    if Length = 0 then
    begin
      Result := '';
      Exit;
    end;
    if Length < Size then
    begin
      SetLength(Result, Length);
      Exit;
    end;
    Size := Size * 2;
  until False;
end;

{ The system's words for an error, "(error N)" after them. Inserts are
  ignored: the text for 193 has a %1, and FormatMessageW without
  FORMAT_MESSAGE_IGNORE_INSERTS and with no arguments fails on it; the %1
  is the file, so it is put in here. }
function SystemMessage(Code: LongWord; const FileName: UnicodeString):
  UnicodeString;
var
  Buffer: array[0..1023] of WideChar;
  Count, At: LongWord;
begin
  Count := FormatMessageW(FormatFromSystem or FormatIgnoreInserts, nil,
    Code, 0, @Buffer[0], High(Buffer), nil);
  while (Count > 0) and ((Buffer[Count - 1] = #13) or
      (Buffer[Count - 1] = #10) or (Buffer[Count - 1] = ' ') or
      (Buffer[Count - 1] = '.')) do
    Dec(Count);
  Result := '';
  At := 0;
  while At < Count do
    if (Buffer[At] = '%') and (At + 1 < Count) and (Buffer[At + 1] = '1') then
    begin
      Result := Result + FileName;
      Inc(At, 2);
    end
    else
    begin
      Result := Result + Buffer[At];
      Inc(At);
    end;
  if Result = '' then
    Result := 'Windows error';
  Result := Result + ' (error ' + UnicodeString(IntToStr(Code)) + ')';
end;

{ A machine type as people know it: "64-bit (x86-64)"; empty for others. }
function MachineName(Machine: Word): UnicodeString;
begin
  case Machine of
    $014C: Result := '32-bit (x86)';
    $8664: Result := '64-bit (x86-64)';
    $01C4: Result := '32-bit (ARM)';
    $AA64: Result := '64-bit (ARM64)';
  else
    Result := '';
  end;
end;

{ "a 64-bit (x86-64) DLL", or "a DLL of machine type 0x01C2". }
function Described(Machine: Word; const Kind: UnicodeString): UnicodeString;
begin
  if MachineName(Machine) <> '' then
    Result := 'a ' + MachineName(Machine) + ' ' + Kind
  else
    Result := 'a ' + Kind + ' of machine type 0x' +
      UnicodeString(IntToHex(Machine, 4));
end;

{ The COFF header's Machine and Characteristics fields of a PE file; False
  for a file that is not one. }
function ReadFileHeader(const FileName: UnicodeString; var Machine,
  Characteristics: Word): Boolean;
type
  TFileHeader = packed record
    Signature: LongWord;
    Machine: Word;
    Sections: Word;
    Stamp, Symbols, SymbolCount: LongWord;
    OptionalSize: Word;
    Characteristics: Word;
  end;
var
  Handle: Pointer;
  Dos: array[0..63] of Byte;
  Header: TFileHeader;
  Offset: LongInt;
  Done: LongWord;
begin
  Result := False;
  Handle := CreateFileW(PWideChar(FileName), GenericRead, ShareAll, nil,
    OpenExisting, 0, nil);
  if Handle = Pointer(-1) then
    Exit;
  try
    if not ReadFile(Handle, @Dos[0], SizeOf(Dos), Done, nil) or
        (Done <> SizeOf(Dos)) or (Dos[0] <> Ord('M')) or
        (Dos[1] <> Ord('Z')) then
      Exit;
    Move(Dos[$3C], Offset, SizeOf(Offset));
    if (Offset <= 0) or (SetFilePointer(Handle, Offset, nil, 0) =
        $FFFFFFFF) then
      Exit;
    if not ReadFile(Handle, @Header, SizeOf(Header), Done, nil) or
        (Done <> SizeOf(Header)) or (Header.Signature <> $00004550) then
      Exit;
    Machine := Header.Machine;
    Characteristics := Header.Characteristics;
    Result := True;
  finally
    CloseHandle(Handle);
  end;
end;

{ The machine type of the module that holds this unit, from its PE header
  in memory: the machine of every DLL this process can load. }
function OwnMachine: Word;
var
  Base: PAnsiChar;
begin
  Base := PAnsiChar(ThisModule);
  Result := PWord(Base + PLongInt(Base + $3C)^ + 4)^;
end;

{ Error 193 said plainly where the system's "not a valid Win32
  application" hides the cause: a DLL of another machine type, which no
  process of this one can load. Any other file keeps the system's words. }
function BadFormat(const FileName: UnicodeString): UnicodeString;
var
  Machine, Characteristics: Word;
  Kind, Name: UnicodeString;
  Slash: Integer;
begin
  if not ReadFileHeader(FileName, Machine, Characteristics) or
      (Machine = OwnMachine) then
  begin
    Result := SystemMessage(BadExeFormat, FileName);
    Exit;
  end;
  if Characteristics and FileIsDll <> 0 then
    Kind := 'DLL'
  else
    Kind := 'program';
  Name := ModuleFileName(ThisModule);
  for Slash := Length(Name) downto 1 do
    if (Name[Slash] = '\') or (Name[Slash] = '/') then
    begin
      Delete(Name, 1, Slash);
      Break;
    end;
  Result := 'it is ' + Described(Machine, Kind) + ', and this ' + Name +
    ' is ' + MachineName(OwnMachine) + ': a program loads only DLLs of ' +
    'its own machine type (error ' + UnicodeString(IntToStr(BadExeFormat)) +
    ')';
end;

{ A full path: the loader opens that file and searches for nothing. Where
  the system has the LOAD_LIBRARY_SEARCH flags (Windows 8, or 7 and Vista
  with the update that brings AddDllDirectory), the DLL's own imports are
  looked for in its folder, the program's and System32, never in the
  current folder or on PATH; elsewhere in its folder first, then as
  Windows always does. Nothing of the process's search order is changed. }
function OpenLibrary(const FileName: UnicodeString): Pointer;
var
  Flags: LongWord;
begin
  if GetProcAddress(GetModuleHandleW(Kernel), 'AddDllDirectory') <> nil then
    Flags := SearchDllLoadDir or SearchDefaultDirs
  else
    Flags := LoadWithAlteredSearchPath;
  Result := LoadLibraryExW(PWideChar(FileName), nil, Flags);
end;
{$ENDIF}

function VelkarinLibraryPath: UnicodeString;
{$IFDEF MSWINDOWS}
var
  Slash: Integer;
begin
  { Never a bare name, which would also search the current folder. }
  Result := ModuleFileName(ThisModule);
  Slash := Length(Result);
  while (Slash > 0) and (Result[Slash] <> '\') and (Result[Slash] <> '/') do
    Dec(Slash);
  SetLength(Result, Slash);
  Result := Result + 'Velkarin.dll';
end;
{$ELSE}
begin
  Result := 'libVelkarin.so.1';
end;
{$ENDIF}

{ Two threads may both load it at first: the library's reference count goes
  up twice, and both store the same address, a single aligned write. }
procedure LoadVelkarin;
var
  Path: UnicodeString;
{$IFDEF MSWINDOWS}
  Handle: Pointer;
  Code: LongWord;
{$ELSE}
  Handle: TLibHandle;
{$ENDIF}
  Found: Pointer;
  Reason: UnicodeString;
begin
  if Assigned(Calc) then
    Exit;
  Path := VelkarinLibraryPath;
{$IFDEF MSWINDOWS}
  { Without the module's folder there is no full path to load: a bare name
    would be searched for, the current folder among the places. }
  if Pos('\', Path) = 0 then
    raise EVelkarinLoadError.Create(
      'cannot load Velkarin.dll: the folder of the module that holds the unit is unknown');
  Handle := OpenLibrary(Path);
  if Handle = nil then
  begin
    Code := GetLastError;
    if Code = BadExeFormat then
      Reason := BadFormat(Path)
    else
      Reason := SystemMessage(Code, Path);
    raise EVelkarinLoadError.Create(string('cannot load ' + Path + ': ' +
      Reason));
  end;
  Found := GetProcAddress(Handle, 'ProcSpeedCalc');
  if Found = nil then
  begin
    { Not kept loaded: a wrong library is of no use to a later call. The
      code is taken first, before any other call can change it. }
    Code := GetLastError;
    Reason := SystemMessage(Code, 'ProcSpeedCalc');
    FreeLibrary(Handle);
    raise EVelkarinNoExport.Create(string('no ProcSpeedCalc in ' + Path +
      ': ' + Reason));
  end;
{$ELSE}
  Handle := LoadLibrary(string(Path));
  if Handle = NilHandle then
    raise EVelkarinLoadError.Create('cannot load ' + string(Path) + ': ' +
      GetLoadErrorStr);
  Found := GetProcedureAddress(Handle, 'ProcSpeedCalc');
  if Found = nil then
  begin
    Reason := UnicodeString(GetLoadErrorStr);
    UnloadLibrary(Handle);
    raise EVelkarinNoExport.Create('no ProcSpeedCalc in ' + string(Path) +
      ': ' + string(Reason));
  end;
{$ENDIF}
  Calc := TProcSpeedCalc(Found);
end;

function ProcSpeedCalc: Single;
begin
  LoadVelkarin;
  Result := Calc();
end;

end.
