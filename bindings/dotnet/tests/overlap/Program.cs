// Overlap COUNT [--pool]: COUNT measurements started at once, each rate,
// and how long they took together; then one cancelled after 0.1 s, and how
// long the wait for it lasted; then the thread the code after an await
// runs on, and how long a Cancel() lasts while the code after the await
// sleeps half a second. With --pool, the measurements are
// Task.Run(MeasureMHz) instead, to compare.
using System.Diagnostics;
using System.Globalization;
using Velkarin;

int count = int.Parse(args[0], CultureInfo.InvariantCulture);
bool pool = args.Length > 1 && args[1] == "--pool";
var clock = Stopwatch.StartNew();
Task<float?>[] measurements = Enumerable.Range(0, count)
    .Select(_ => pool ? Task.Run(Clock.MeasureMHz) : Clock.MeasureMHzAsync())
    .ToArray();
float?[] rates = await Task.WhenAll(measurements);
double together = clock.Elapsed.TotalSeconds;
foreach (float? mhz in rates)
{
    Console.WriteLine(mhz == null ? "no figure" : Clock.Format(mhz.Value));
}
Console.WriteLine(string.Create(CultureInfo.InvariantCulture,
    $"{count} at once: {together:F2} s"));

using var cancel = new CancellationTokenSource(TimeSpan.FromSeconds(0.1));
clock.Restart();
try
{
    await Clock.MeasureMHzAsync(cancel.Token);
    Console.WriteLine("not cancelled");
}
catch (OperationCanceledException)
{
    Console.WriteLine(string.Create(CultureInfo.InvariantCulture,
        $"cancelled after {clock.Elapsed.TotalSeconds:F2} s"));
}

// No context to go back to, as in a library's code.
await Clock.MeasureMHzAsync().ConfigureAwait(false);
Console.WriteLine($"after the await: thread '{Thread.CurrentThread.Name}'" +
                  (Thread.CurrentThread.IsThreadPoolThread ? ", the pool's" : ""));

using var slow = new CancellationTokenSource();
Task awaiting = SleepAfter(Clock.MeasureMHzAsync(slow.Token));
await Task.Delay(100);
clock.Restart();
slow.Cancel();
double cancelling = clock.Elapsed.TotalSeconds;
await awaiting;
Console.WriteLine(string.Create(CultureInfo.InvariantCulture,
    $"Cancel() took {cancelling:F3} s, the code after the await {clock.Elapsed.TotalSeconds:F3} s"));

static async Task SleepAfter(Task<float?> measurement)
{
    try
    {
        await measurement.ConfigureAwait(false);
    }
    catch (OperationCanceledException)
    {
    }
    Thread.Sleep(500);
}
