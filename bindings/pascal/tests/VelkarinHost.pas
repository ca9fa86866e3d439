{ A small program using Velkarin.pas as an application would: one
  measurement, its figure printed so that a test can read back the exact
  Single (nine significant digits identify every one), or the unit's
  exception, class and message, on standard error with status 1. }
program VelkarinHost;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

uses
  {$IFDEF MSWINDOWS}Windows,{$ENDIF} SysUtils, Velkarin;

var
  MHz: Single;
  Settings: TFormatSettings;
begin
{$IFDEF FPC}
  { Free Pascal's strings are in the ANSI code page unless told otherwise;
    in UTF-8, the messages keep a path outside it as it is. }
  DefaultSystemCodePage := CP_UTF8;
  SetTextCodePage(Output, CP_UTF8);
  SetTextCodePage(ErrOutput, CP_UTF8);
{$ENDIF}
  try
    MHz := ProcSpeedCalc;
  except
    on E: EVelkarinError do
    begin
      WriteLn(ErrOutput, E.ClassName, ': ', E.Message);
{$IFDEF MSWINDOWS}
      { A library the unit could not use is not left loaded. }
      if GetModuleHandleW(PWideChar(VelkarinLibraryPath)) <> 0 then
        WriteLn(ErrOutput, 'still loaded: ', UTF8Encode(VelkarinLibraryPath));
{$ENDIF}
      Halt(1);
    end;
  end;
  { A point whatever the user's locale. }
  Settings := DefaultFormatSettings;
  Settings.DecimalSeparator := '.';
  WriteLn(FloatToStrF(MHz, ffGeneral, 9, 0, Settings));
end.
