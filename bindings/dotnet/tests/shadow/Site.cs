// The site's code, run by Launcher in a shadow-copying domain: where its
// assemblies were loaded from, then the measurement and the file loaded.
using System;

internal static class Site
{
    private static int Main()
    {
        Console.WriteLine(typeof(Velkarin.Clock).Assembly.Location);
        try
        {
            float? mhz = Velkarin.Clock.MeasureMHz();
            Console.WriteLine(mhz == null ? "no figure" : Velkarin.Clock.Format(mhz.Value));
            Console.WriteLine(Velkarin.NativeMethods.LibraryPath);
            return 0;
        }
        catch (DllNotFoundException e)
        {
            Console.WriteLine(e.Message);
            return 1;
        }
    }
}
