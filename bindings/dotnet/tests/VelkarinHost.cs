// A small program using Velkarin.cs as an application that adds the file by
// hand would: one measurement, its figure printed with nine significant
// digits (which give back the float exactly), or what went wrong. With
// "--path", the file loaded follows on a line of its own.
using System;
using System.Globalization;

internal static class VelkarinHost
{
    private static int Main(string[] arguments)
    {
        float? mhz;
        try
        {
            mhz = Velkarin.Clock.MeasureMHz();
        }
        catch (Exception e)
        {
            Console.Error.WriteLine(e.GetType().FullName + ": " + e.Message);
            return 1;
        }
        if (mhz == null)
        {
            Console.Error.WriteLine("no figure");
            return 1;
        }
        Console.WriteLine(mhz.Value.ToString("G9", CultureInfo.InvariantCulture));
        if (arguments.Length == 1 && arguments[0] == "--path")
        {
            Console.WriteLine(Velkarin.NativeMethods.LibraryPath ?? "(none)");
        }
        return 0;
    }
}
