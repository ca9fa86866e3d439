// A small program using Velkarin.cs as an application would: one
// measurement, printed as the velkarin tool prints it, with the tool's exit
// statuses (2 an argument, 3 cannot load, 4 no ProcSpeedCalc, 5 no figure).
using System;

internal static class VelkarinHost
{
    private static int Fail(int status, string message)
    {
        Console.Error.WriteLine("velkarin-dotnet-host: " + message);
        return status;
    }

    private static int Main(string[] args)
    {
        if (args.Length != 0)
        {
            return Fail(2, "takes no arguments, not '" + args[0] + "'");
        }
        float? mhz;
        try
        {
            mhz = Velkarin.Clock.MeasureMHz();
        }
        catch (DllNotFoundException e)
        {
            return Fail(3, e.Message);
        }
        catch (EntryPointNotFoundException e)
        {
            return Fail(4, "no ProcSpeedCalc in the library: " + e.Message);
        }
        if (mhz == null)
        {
            return Fail(5, "no figure: no high-resolution counter on this " +
                           "machine, or a read of it failed");
        }
        Console.WriteLine(Velkarin.Clock.Format(mhz.Value));
        return 0;
    }
}
