// Run by Mono against the package's .NET Framework 4.0 assembly, whose
// MeasureMHzAsync completes its task from the pool: where the code after
// an await runs, and how long a Cancel() lasts with a continuation that
// sleeps half a second. The binding's loader lock is held meanwhile, so
// that the measurement cannot end before the continuation is in place.
using System;
using System.Diagnostics;
using System.Globalization;
using System.Reflection;
using System.Threading;
using System.Threading.Tasks;

internal static class Continuations
{
    private static int Main()
    {
        object gate = typeof(Velkarin.Clock).Assembly.GetType("Velkarin.Library")
            .GetField("Lock", BindingFlags.NonPublic | BindingFlags.Static)
            .GetValue(null);
        Task<string> after;
        lock (gate)
        {
            after = ThreadAfter(Velkarin.Clock.MeasureMHzAsync());
        }
        Console.WriteLine("after the await: thread '" + after.Result + "'");

        var cancel = new CancellationTokenSource();
        Task continuation;
        TimeSpan took;
        lock (gate)
        {
            Task<float?> task = Velkarin.Clock.MeasureMHzAsync(cancel.Token);
            continuation = task.ContinueWith(_ => Thread.Sleep(500),
                TaskContinuationOptions.ExecuteSynchronously);
            Stopwatch clock = Stopwatch.StartNew();
            cancel.Cancel();
            took = clock.Elapsed;
        }
        continuation.Wait();
        Console.WriteLine("Cancel() took " + took.TotalSeconds.ToString(
            "F3", CultureInfo.InvariantCulture) + " s");
        return 0;
    }

    private static async Task<string> ThreadAfter(Task<float?> measurement)
    {
        await measurement.ConfigureAwait(false);
        return Thread.CurrentThread.Name ?? "";
    }
}
