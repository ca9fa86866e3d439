{ Velkarin for Free Pascal and Delphi: add this unit to a program's uses
  clause and call ProcSpeedCalc.

  The library is loaded at run time, on the first call (or by LoadVelkarin):
  on Windows Velkarin.dll by its full path, from the program's own folder;
  on Linux libVelkarin.so.1 by its soname, which the dynamic loader finds
  through LD_LIBRARY_PATH and the system's library directories. Neither
  searches the current directory, and neither needs the libVelkarin.so link
  of the -dev package, which a link-time "external" would. See README.md
  beside this file. }
unit Velkarin;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

{$IFNDEF FPC}{$IFNDEF MSWINDOWS}
  {$MESSAGE FATAL 'Velkarin.pas: Delphi on Windows only; elsewhere, FPC'}
{$ENDIF}{$ENDIF}

interface

uses
  SysUtils;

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

{ The file LoadVelkarin loads: the full path of Velkarin.dll beside the
  program on Windows, the soname on Linux. }
function VelkarinLibraryPath: string;

implementation

uses
{$IFDEF FPC}
  dynlibs;
{$ELSE}
  Windows;
{$ENDIF}

type
  TProcSpeedCalc = function: Single; cdecl;

var
  Calc: TProcSpeedCalc = nil;

function VelkarinLibraryPath: string;
begin
{$IFDEF MSWINDOWS}
  { The executable's folder, also where the unit is compiled into a DLL:
    never a bare name, which would also search the current folder. }
  Result := ExtractFilePath(ParamStr(0)) + 'Velkarin.dll';
{$ELSE}
  Result := 'libVelkarin.so.1';
{$ENDIF}
end;

{ Two threads may both load it at first: the library's reference count goes
  up twice, and both store the same address, a single aligned write. }
procedure LoadVelkarin;
var
  Path: string;
{$IFDEF FPC}
  Handle: TLibHandle;
{$ELSE}
  Handle: HMODULE;
{$ENDIF}
  Found: Pointer;
  Reason: string;
begin
  if Assigned(Calc) then
    Exit;
  Path := VelkarinLibraryPath;
{$IFDEF FPC}
  Handle := LoadLibrary(Path);
  if Handle = NilHandle then
    raise EVelkarinLoadError.CreateFmt('cannot load %s: %s',
      [Path, GetLoadErrorStr]);
  Found := GetProcedureAddress(Handle, 'ProcSpeedCalc');
  if Found = nil then
  begin
    { Not kept loaded: a wrong library is of no use to a later call. }
    Reason := GetLoadErrorStr;
    UnloadLibrary(Handle);
    raise EVelkarinNoExport.CreateFmt('no ProcSpeedCalc in %s: %s',
      [Path, Reason]);
  end;
{$ELSE}
  Handle := LoadLibrary(PChar(Path));
  if Handle = 0 then
    raise EVelkarinLoadError.CreateFmt('cannot load %s: %s',
      [Path, SysErrorMessage(GetLastError)]);
  Found := GetProcAddress(Handle, 'ProcSpeedCalc');
  if Found = nil then
  begin
    Reason := SysErrorMessage(GetLastError);
    FreeLibrary(Handle);
    raise EVelkarinNoExport.CreateFmt('no ProcSpeedCalc in %s: %s',
      [Path, Reason]);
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
