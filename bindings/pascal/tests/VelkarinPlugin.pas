{ Velkarin.pas compiled into a DLL, as a plug-in would use it: the unit
  must look for Velkarin.dll beside this DLL, not beside the program that
  loaded it. PluginRate returns the figure, or -1 with the unit's exception,
  class and message, on standard error. }
library VelkarinPlugin;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

uses
  SysUtils, Velkarin;

function PluginRate: Single; cdecl;
begin
  try
    Result := ProcSpeedCalc;
  except
    on E: EVelkarinError do
    begin
      WriteLn(ErrOutput, E.ClassName, ': ', UTF8Encode(E.Message));
      Result := -1;
    end;
  end;
end;

exports
  PluginRate;

begin
end.
