using System;

internal static class Program
{
    private static void Main()
    {
        float? mhz = Velkarin.Clock.MeasureMHz();   // null: no figure
        Console.WriteLine(mhz == null ? "no figure" : Velkarin.Clock.Format(mhz.Value));
        Console.WriteLine(Velkarin.NativeMethods.LibraryPath);
    }
}
