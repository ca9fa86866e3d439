// A call blocks its thread for about a second.
float? mhz = Velkarin.Clock.MeasureMHz();   // null: no figure
Console.WriteLine(mhz == null ? "no figure" : Velkarin.Clock.Format(mhz.Value));
