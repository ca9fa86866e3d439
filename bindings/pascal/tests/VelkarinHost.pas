{ A small program using Velkarin.pas as an application would: one
  measurement, printed as the velkarin tool prints it, with the tool's exit
  statuses (2 an argument, 3 cannot load, 4 no ProcSpeedCalc, 5 no
  figure). }
program VelkarinHost;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

uses
  SysUtils, Math, Velkarin;

procedure Fail(Status: Integer; const Message: string);
begin
  WriteLn(ErrOutput, 'velkarin-pascal-host: ', Message);
  Halt(Status);
end;

var
  MHz: Single;
  Wide: Double;
  Thousandths: Int64;
begin
  if ParamCount <> 0 then
    Fail(2, 'takes no arguments, not ''' + ParamStr(1) + '''');
  try
    LoadVelkarin;
  except
    on E: EVelkarinNoExport do
      Fail(4, E.Message);
    on E: EVelkarinLoadError do
      Fail(3, E.Message);
  end;
  MHz := ProcSpeedCalc;
  { IsNan first: comparing a NaN raises EInvalidOp where that exception is
    unmasked, as it is by default. }
  if IsNan(MHz) or IsInfinite(MHz) or not (MHz > 0) then
    Fail(5, 'no figure: no high-resolution counter on this machine, or ' +
      'a read of it failed');
  { As C's "%.3f" prints it: the product is exact (a Single has 24
    significant bits) and Round goes half to even. }
  Wide := MHz;
  Thousandths := Round(Wide * 1000);
  WriteLn(Thousandths div 1000, '.', Format('%.3d', [Thousandths mod 1000]),
    ' MHz');
end.
