float? mhz = Velkarin.Clock.MeasureMHz();
Console.WriteLine(mhz == null ? "no figure" : Velkarin.Clock.Format(mhz.Value));
Console.WriteLine(Velkarin.NativeMethods.LibraryPath);
