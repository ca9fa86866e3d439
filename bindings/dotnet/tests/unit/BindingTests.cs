// The package's assembly over the stand-in libraries: each test loads its
// own copy of the assembly, in a load context of its own, from a folder
// that holds the library the test offers beside it. The stand-ins read
// VELKARIN_SCRIPTED_MHZ at their first call, once for each copy loaded.
using System.IO.Compression;
using System.Reflection;
using System.Reflection.Metadata;
using System.Reflection.PortableExecutable;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Runtime.Loader;
using Xunit;

// One test at a time: they set the process's environment and current folder.
[assembly: CollectionBehavior(DisableTestParallelization = true)]

namespace Velkarin.Tests;

internal static class Native
{
    [DllImport("libc.so.6", EntryPoint = "setenv")]
    private static extern int SetEnv(string name, string value, int overwrite);

    // Environment.SetEnvironmentVariable leaves the C library's copy alone.
    public static void Script(string results) =>
        Assert.Equal(0, SetEnv("VELKARIN_SCRIPTED_MHZ", results, 1));

    public static string StandIn(string name) =>
        Environment.GetEnvironmentVariable(name) ??
        throw new InvalidOperationException($"{name} is not set (test_unit.py sets it)");
}

/// <summary>A fresh copy of the package's assembly in a folder of its own.</summary>
public sealed class Binding : IDisposable
{
    private readonly AssemblyLoadContext context;
    private readonly Assembly assembly;

    public Binding()
    {
        Folder = Directory.CreateTempSubdirectory("velkarin-binding-").FullName;
        string copy = Path.Combine(Folder, "Velkarin.Interop.dll");
        File.Copy(Path.Combine(AppContext.BaseDirectory, "Velkarin.Interop.dll"), copy);
        context = new AssemblyLoadContext(Folder, isCollectible: true);
        assembly = context.LoadFromAssemblyPath(copy);
    }

    public string Folder { get; }

    public string Offer(string library, string name = "libVelkarin.so.1")
    {
        // name may be a path below the folder: runtimes/<rid>/native/...
        string path = Path.Combine(Folder, name);
        Directory.CreateDirectory(Path.GetDirectoryName(path)!);
        File.Copy(library, path, overwrite: true);
        return path;
    }

    public float? MeasureMHz() => (float?)Call("Clock", "MeasureMHz");

    public float ProcSpeedCalc() => (float)Call("NativeMethods", "ProcSpeedCalc")!;

    public void SetLibraryFile(string? path) => Call("NativeMethods", "SetLibraryFile", path);

    public Task<float?> MeasureMHzAsync(CancellationToken token) =>
        (Task<float?>)assembly.GetType("Velkarin.Clock")!.GetMethod(
            "MeasureMHzAsync", [typeof(CancellationToken)])!.Invoke(null, [token])!;

    public string? LibraryPath =>
        (string?)assembly.GetType("Velkarin.NativeMethods")!
            .GetProperty("LibraryPath")!.GetValue(null);

    /// <summary>The lock every load takes: held, it keeps a measurement
    /// from ending, so that what waits on it is in place first.</summary>
    public object LoaderLock =>
        assembly.GetType("Velkarin.Library")!.GetField(
            "Lock", BindingFlags.NonPublic | BindingFlags.Static)!.GetValue(null)!;

    public string? OtherMachine(string path, bool process64) =>
        (string?)Call("Library", "OtherMachine", path, process64);

    private object? Call(string type, string method, params object?[] arguments)
    {
        MethodInfo found = assembly.GetType("Velkarin." + type)!.GetMethod(
            method, BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static)!;
        try
        {
            return found.Invoke(null, arguments);
        }
        catch (TargetInvocationException e) when (e.InnerException != null)
        {
            ExceptionDispatchInfo.Capture(e.InnerException).Throw();
            throw;
        }
    }

    public void Dispose()
    {
        context.Unload();
        Directory.Delete(Folder, recursive: true);
    }
}

public class NoFigure
{
    // What the library may return where there is no rate: ProcSpeedCalc
    // passes it on as it is; MeasureMHz says null.
    [Theory]
    [InlineData("0", 0.0f)]
    [InlineData("-0", -0.0f)]
    [InlineData("nan", float.NaN)]
    [InlineData("inf", float.PositiveInfinity)]
    [InlineData("-inf", float.NegativeInfinity)]
    [InlineData("-2445.5", -2445.5f)]
    public void IsNull(string scripted, float raw)
    {
        using var binding = new Binding();
        binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        Native.Script(scripted);
        Assert.Null(binding.MeasureMHz());
        float second = binding.ProcSpeedCalc();
        Assert.Equal(float.IsNaN(raw), float.IsNaN(second));
        if (!float.IsNaN(raw))
        {
            Assert.Equal(BitConverter.SingleToInt32Bits(raw),
                         BitConverter.SingleToInt32Bits(second));
        }
    }
}

public class Figures
{
    // The float the library returns comes back bit for bit, and Format
    // prints its thousandths rounded half to even.
    [Theory]
    [InlineData("2445.412", 2445.412f, "2445.412 MHz")]
    [InlineData("1234.5678", 1234.5678f, "1234.568 MHz")]   // nearest float
    [InlineData("2445.0625", 2445.0625f, "2445.062 MHz")]   // a tie: to even
    [InlineData("2445.1875", 2445.1875f, "2445.188 MHz")]   // a tie, upwards
    [InlineData("0.0625", 0.0625f, "0.062 MHz")]
    [InlineData("99999.9995", 99999.9995f, "100000.000 MHz")]
    [InlineData("1e-45", 1e-45f, "0.000 MHz")]              // the least float
    public void ComeBackExactly(string scripted, float expected, string text)
    {
        using var binding = new Binding();
        binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        Native.Script(scripted);
        float? mhz = binding.MeasureMHz();
        Assert.NotNull(mhz);
        Assert.Equal(BitConverter.SingleToInt32Bits(expected),
                     BitConverter.SingleToInt32Bits(mhz.Value));
        Assert.Equal(text, Clock.Format(mhz.Value));
    }
}

public class Loading
{
    [Theory]
    [InlineData("libVelkarin.so.1")]   // the soname, as one copies it by hand
    [InlineData("libVelkarin.so")]     // the package's name
    [InlineData("runtimes/linux-x64/native/libVelkarin.so")]  // a RID-less build's
    public void FindsTheLibraryBesideTheAssemblyThatHoldsTheBinding(string name)
    {
        using var binding = new Binding();
        string path = binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"), name);
        Native.Script("2445.5");
        Assert.Equal(2445.5f, binding.MeasureMHz());
        Assert.Equal(path, binding.LibraryPath);
    }

    [Fact]
    public void TheSonameComesFirst()
    {
        using var binding = new Binding();
        string soname = binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        binding.Offer(Native.StandIn("VELKARIN_TEST_NO_EXPORT"), "libVelkarin.so");
        Native.Script("1111");
        Assert.Equal(1111f, binding.MeasureMHz());
        Assert.Equal(soname, binding.LibraryPath);
    }

    [Fact]
    public void NoLibraryNamesEachFileAndFolderAndWhatToDo()
    {
        using var binding = new Binding();
        var e = Assert.Throws<DllNotFoundException>(() => binding.MeasureMHz());
        string program = AppContext.BaseDirectory.TrimEnd('/');
        Assert.Equal(
            "cannot load libVelkarin.so.1: no libVelkarin.so.1 or libVelkarin.so in " +
            $"{binding.Folder}, {binding.Folder}/runtimes/linux-x64/native, " +
            $"{program}, {program}/runtimes/linux-x64/native, nor through the " +
            "system's loader (libVelkarin.so.1: cannot open shared object file: No " +
            "such file or directory). Install the libvelkarin1 package, or copy the " +
            "Velkarin NuGet package's runtimes/linux-x64/native/libVelkarin.so (the " +
            "linux-x64 one, for this process) beside the program, or name the file " +
            "with Velkarin.NativeMethods.SetLibraryFile", e.Message);
        // .NET's host lists its own framework's folder too: no place to look.
        Assert.DoesNotContain(RuntimeEnvironment.GetRuntimeDirectory().TrimEnd('/'),
                              e.Message);
        Assert.Null(binding.LibraryPath);
    }

    [Fact]
    public void TheBindingsFolderComesBeforeTheProgramsFolder()
    {
        // The test's own output folder is the program's: one there that has
        // no export would fail the call if it were taken first.
        using var binding = new Binding();
        string path = binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        string program = Path.Combine(AppContext.BaseDirectory, "libVelkarin.so.1");
        File.Copy(Native.StandIn("VELKARIN_TEST_NO_EXPORT"), program);
        try
        {
            Native.Script("1111");
            Assert.Equal(1111f, binding.MeasureMHz());
            Assert.Equal(path, binding.LibraryPath);
        }
        finally
        {
            File.Delete(program);
        }
    }

    [Fact]
    public void TheProgramsFolderIsLookedIn()
    {
        using var binding = new Binding();
        string program = Path.Combine(AppContext.BaseDirectory, "libVelkarin.so");
        File.Copy(Native.StandIn("VELKARIN_TEST_SCRIPTED"), program);
        try
        {
            Native.Script("2222");
            Assert.Equal(2222f, binding.MeasureMHz());
            Assert.Equal(program, binding.LibraryPath);
        }
        finally
        {
            File.Delete(program);
        }
    }

    [Fact]
    public void AFolderOnlyTheHostListsIsLookedIn()
    {
        // As .NET's host lists the folders of the .deps.json's native files.
        using var binding = new Binding();
        string listed = Directory.CreateTempSubdirectory("velkarin-listed-").FullName;
        object? before = AppContext.GetData("NATIVE_DLL_SEARCH_DIRECTORIES");
        try
        {
            string path = Path.Combine(listed, "libVelkarin.so");
            File.Copy(Native.StandIn("VELKARIN_TEST_SCRIPTED"), path);
            AppContext.SetData("NATIVE_DLL_SEARCH_DIRECTORIES", listed + "/:" + before);
            Native.Script("3333");
            Assert.Equal(3333f, binding.MeasureMHz());
            Assert.Equal(path, binding.LibraryPath);
        }
        finally
        {
            AppContext.SetData("NATIVE_DLL_SEARCH_DIRECTORIES", before);
            Directory.Delete(listed, recursive: true);
        }
    }

    [Fact]
    public void NothingInTheCurrentFolderIsLoaded()
    {
        using var binding = new Binding();
        string current = Directory.CreateTempSubdirectory("velkarin-current-").FullName;
        string before = Directory.GetCurrentDirectory();
        try
        {
            foreach (string name in new[] { "libVelkarin.so.1", "libVelkarin.so",
                                            "Velkarin.so", "Velkarin", "libVelkarin" })
            {
                File.Copy(Native.StandIn("VELKARIN_TEST_SCRIPTED"), Path.Combine(current, name));
            }
            Native.Script("4242");
            Directory.SetCurrentDirectory(current);
            Assert.Throws<DllNotFoundException>(() => binding.MeasureMHz());
        }
        finally
        {
            Directory.SetCurrentDirectory(before);
            Directory.Delete(current, recursive: true);
        }
    }

    [Fact]
    public void AFileThatIsNoLibraryIsNamedOnceWithTheLoadersReason()
    {
        using var binding = new Binding();
        string path = Path.Combine(binding.Folder, "libVelkarin.so.1");
        File.WriteAllText(path, string.Concat(Enumerable.Repeat("not a library\n", 100)));
        var e = Assert.Throws<DllNotFoundException>(() => binding.MeasureMHz());
        Assert.Equal($"cannot load {path}: invalid ELF header", e.Message);
    }

    [Fact]
    public void WithoutTheExportNothingStaysLoadedAndTheNextCallLooksAgain()
    {
        using var binding = new Binding();
        string path = binding.Offer(Native.StandIn("VELKARIN_TEST_NO_EXPORT"));
        var e = Assert.Throws<EntryPointNotFoundException>(() => binding.ProcSpeedCalc());
        Assert.Equal($"no ProcSpeedCalc in {path}: undefined symbol: ProcSpeedCalc", e.Message);
        Assert.Null(binding.LibraryPath);
        File.Delete(path);
        binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        Native.Script("2445.25");
        Assert.Equal(2445.25f, binding.MeasureMHz());
        Assert.Equal(path, binding.LibraryPath);
    }
}

public class LibraryOfOnesOwn
{
    [Fact]
    public void TheFileNamedIsTheOneLoaded()
    {
        // Under any name, and before one the search would find.
        using var binding = new Binding();
        binding.Offer(Native.StandIn("VELKARIN_TEST_NO_EXPORT"));
        string own = binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"), "own/velkarin-custom.so");
        binding.SetLibraryFile(own);
        Native.Script("4444");
        Assert.Equal(4444f, binding.MeasureMHz());
        Assert.Equal(own, binding.LibraryPath);
    }

    [Fact]
    public void AfterTheFirstLoadItIsRefused()
    {
        using var binding = new Binding();
        string path = binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        Native.Script("2445.5");
        Assert.Equal(2445.5f, binding.MeasureMHz());
        var e = Assert.Throws<InvalidOperationException>(() => binding.SetLibraryFile("/opt/other.so"));
        Assert.Equal("Velkarin.NativeMethods.SetLibraryFile(\"/opt/other.so\") came after the " +
                     $"library was loaded, from {path}: call it before the first measurement",
                     e.Message);
        Assert.Equal(path, binding.LibraryPath);
    }

    [Fact]
    public void TheFileLoadedNamedAgainIsAccepted()
    {
        // Named before the load, or found by the search: either way the
        // same file again changes nothing.
        using var binding = new Binding();
        string path = binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        Native.Script("2445.5");
        Assert.Equal(2445.5f, binding.MeasureMHz());
        binding.SetLibraryFile(path);
        binding.SetLibraryFile(Path.Combine(binding.Folder, ".", "libVelkarin.so.1"));
        Assert.Equal(2445.5f, binding.MeasureMHz());
        Assert.Equal(path, binding.LibraryPath);
    }

    [Theory]
    [InlineData("libVelkarin.so.1")]   // the current folder's
    [InlineData("lib/libVelkarin.so.1")]
    public void OnlyAFullPathIsTaken(string path)
    {
        using var binding = new Binding();
        var e = Assert.Throws<ArgumentException>(() => binding.SetLibraryFile(path));
        Assert.Equal("path", e.ParamName);
        Assert.StartsWith($"Velkarin.NativeMethods.SetLibraryFile takes a full path, not \"{path}\"",
                          e.Message);
    }

    [Fact]
    public void NullIsAnArgumentNullException()
    {
        using var binding = new Binding();
        var e = Assert.Throws<ArgumentNullException>(() => binding.SetLibraryFile(null));
        Assert.Equal("path", e.ParamName);
        Assert.StartsWith("Velkarin.NativeMethods.SetLibraryFile takes a full path, not null",
                          e.Message);
    }

    [Fact]
    public void AMissingFileIsNamedAndNothingElseIsTried()
    {
        using var binding = new Binding();
        binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        string missing = Path.Combine(binding.Folder, "nowhere", "libVelkarin.so.1");
        binding.SetLibraryFile(missing);
        var e = Assert.Throws<DllNotFoundException>(() => binding.MeasureMHz());
        Assert.Equal($"cannot load {missing}: no such file (named by " +
                     "Velkarin.NativeMethods.SetLibraryFile)", e.Message);
        Assert.Null(binding.LibraryPath);
    }
}

public class Async
{
    [Fact]
    public async Task GivesTheFigure()
    {
        using var binding = new Binding();
        binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        Native.Script("2445.25");
        Assert.Equal(2445.25f, await binding.MeasureMHzAsync(CancellationToken.None));
    }

    [Fact]
    public async Task FailsWithTheCallsException()
    {
        using var binding = new Binding();
        Task<float?> task = binding.MeasureMHzAsync(CancellationToken.None);
        var e = await Assert.ThrowsAsync<DllNotFoundException>(() => task);
        Assert.StartsWith("cannot load libVelkarin.so.1: no libVelkarin.so.1", e.Message);
    }

    [Fact]
    public void ACancelledTokenMeasuresNothing()
    {
        using var binding = new Binding();
        binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        Task<float?> task = binding.MeasureMHzAsync(new CancellationToken(canceled: true));
        Assert.True(task.IsCanceled);
        Assert.Null(binding.LibraryPath);   // no load was begun
    }

    [Fact]
    public async Task RunsOnAThreadOfItsOwn()
    {
        // Not a pool thread: while the measurement waits for the lock, a
        // thread of the binding's name is there (Linux keeps 15 bytes of it).
        using var binding = new Binding();
        binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        Native.Script("1.5");
        Task<float?> task;
        bool seen;
        lock (binding.LoaderLock)
        {
            task = binding.MeasureMHzAsync(CancellationToken.None);
            seen = SpinWait.SpinUntil(() => ThreadNames().Contains("Velkarin measur"),
                                      TimeSpan.FromSeconds(30));
        }
        Assert.True(seen, string.Join(", ", ThreadNames()));
        Assert.Equal(1.5f, await task);
    }

    [Fact]
    public async Task TheCodeAfterTheAwaitRunsElsewhere()
    {
        // Awaited before the figure comes, as an awaiting library does
        // (ConfigureAwait(false): no context to go back to).
        using var binding = new Binding();
        binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        Native.Script("1.5");
        Task<string?> after;
        lock (binding.LoaderLock)
        {
            after = ThreadAfter(binding.MeasureMHzAsync(CancellationToken.None));
            Assert.False(after.IsCompleted);
        }
        Assert.NotEqual("Velkarin measurement", await after);
    }

    [Fact]
    public async Task CancelRunsNoneOfTheCallersCode()
    {
        // A continuation that would run inline for half a second.
        using var binding = new Binding();
        binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"));
        using var cancel = new CancellationTokenSource();
        Task continuation;
        TimeSpan took;
        lock (binding.LoaderLock)
        {
            Task<float?> task = binding.MeasureMHzAsync(cancel.Token);
            continuation = task.ContinueWith(_ => Thread.Sleep(500),
                                             TaskContinuationOptions.ExecuteSynchronously);
            var clock = System.Diagnostics.Stopwatch.StartNew();
            cancel.Cancel();
            took = clock.Elapsed;
            Assert.True(task.IsCanceled);
        }
        await continuation;
        Assert.True(took < TimeSpan.FromMilliseconds(250), $"Cancel() took {took}");
    }

    private static async Task<string?> ThreadAfter(Task<float?> measurement)
    {
        await measurement.ConfigureAwait(false);
        return Thread.CurrentThread.Name;
    }

    private static List<string> ThreadNames() =>
        Directory.GetDirectories("/proc/self/task")
            .Select(task => File.ReadAllText(Path.Combine(task, "comm")).TrimEnd('\n'))
            .ToList();
}

public class TheAssembly
{
    private static string File => Path.Combine(AppContext.BaseDirectory, "Velkarin.Interop.dll");

    [Fact]
    public void IsStrongNamed()
    {
        byte[]? token = AssemblyName.GetAssemblyName(File).GetPublicKeyToken();
        Assert.NotNull(token);
        Assert.Equal(8, token.Length);
    }

    [Fact]
    public void CarriesItsSourceInItsSymbols()
    {
        using var stream = System.IO.File.OpenRead(File);
        using var pe = new PEReader(stream);
        DebugDirectoryEntry embedded = pe.ReadDebugDirectory().Single(
            entry => entry.Type == DebugDirectoryEntryType.EmbeddedPortablePdb);
        using MetadataReaderProvider provider = pe.ReadEmbeddedPortablePdbDebugDirectoryData(embedded);
        MetadataReader pdb = provider.GetMetadataReader();
        var source = new Guid("0E8A571B-6926-466E-B4AD-8AB04611F5FE");  // EmbeddedSource
        DocumentHandle document = pdb.Documents.Single(
            handle => pdb.GetString(pdb.GetDocument(handle).Name) ==
                      "/_/velkarin/bindings/dotnet/Velkarin.cs");
        BlobReader blob = pdb.GetBlobReader(pdb.GetCustomDebugInformation(
            pdb.GetCustomDebugInformation(document).Single(
                handle => pdb.GetGuid(pdb.GetCustomDebugInformation(handle).Kind) == source)).Value);
        int length = blob.ReadInt32();   // 0: stored as it is; else deflated
        byte[] rest = blob.ReadBytes(blob.RemainingBytes);
        byte[] text = rest;
        if (length != 0)
        {
            using var inflated = new DeflateStream(new MemoryStream(rest), CompressionMode.Decompress);
            using var copy = new MemoryStream();
            inflated.CopyTo(copy);
            text = copy.ToArray();
        }
        Assert.Equal(System.IO.File.ReadAllBytes(Native.StandIn("VELKARIN_TEST_SOURCE")), text);
    }

    [Fact]
    public void SaysLibraryPathMayBeNull()
    {
        var context = new NullabilityInfoContext();
        NullabilityInfo info = context.Create(
            typeof(NativeMethods).GetProperty(nameof(NativeMethods.LibraryPath))!);
        Assert.Equal(NullabilityState.Nullable, info.ReadState);
    }

    [Fact]
    public void IsTheNet8Build()
    {
        // The build the trimming and AOT analyzers check, the one .NET 8
        // and later take.
        var framework = typeof(NativeMethods).Assembly
            .GetCustomAttribute<System.Runtime.Versioning.TargetFrameworkAttribute>();
        Assert.Equal(".NETCoreApp,Version=v8.0", framework?.FrameworkName);
    }
}

public class OtherMachine
{
    // The no-export stand-in made to read as a 32-bit x86 library.
    private static string OfferAs32Bit(Binding binding)
    {
        string path = binding.Offer(Native.StandIn("VELKARIN_TEST_NO_EXPORT"));
        byte[] image = File.ReadAllBytes(path);
        image[4] = 1;                     // ELFCLASS32
        image[18] = 3;                    // EM_386
        image[19] = 0;
        File.WriteAllBytes(path, image);
        return path;
    }

    [Fact]
    public void ALibraryOfTheOtherBitnessNamesBothMachines()
    {
        // The loader would refuse it for its class; the message says why.
        using var binding = new Binding();
        string path = OfferAs32Bit(binding);
        var e = Assert.Throws<BadImageFormatException>(() => binding.MeasureMHz());
        Assert.Equal($"cannot load {path}: it is a 32-bit (x86) library, and this process " +
                     "is 64-bit (x86-64): a program loads only libraries of its own " +
                     "machine type. Copy the Velkarin NuGet package's " +
                     "runtimes/linux-x64/native/libVelkarin.so (the linux-x64 one, for this " +
                     "process) beside the program, or name the file with " +
                     "Velkarin.NativeMethods.SetLibraryFile", e.Message);
        Assert.Equal(path, e.FileName);
    }

    [Fact]
    public void ALibraryOfTheOtherBitnessIsPassedOverForOneFurtherOn()
    {
        // An x86 copy beside the assembly, the process's own below it in
        // runtimes/<rid>/native: the right one loads.
        using var binding = new Binding();
        OfferAs32Bit(binding);
        string name = "runtimes/linux-x64/native/libVelkarin.so";
        string path = binding.Offer(Native.StandIn("VELKARIN_TEST_SCRIPTED"), name);
        Native.Script("2445.5");
        Assert.Equal(2445.5f, binding.MeasureMHz());
        Assert.Equal(path, binding.LibraryPath);
    }

    // The packaged Windows DLLs as a process of each bitness would see them:
    // the message names the DLL's machine and the process's, as the velkarin
    // tool does; a DLL of the process's own machine keeps the loader's words.
    [Theory]
    [InlineData("VELKARIN_TEST_WIN_X86", true,
                "it is a 32-bit (x86) DLL, and this process is 64-bit (x86-64): a program " +
                "loads only DLLs of its own machine type (error 193)")]
    [InlineData("VELKARIN_TEST_WIN_X64", false,
                "it is a 64-bit (x86-64) DLL, and this process is 32-bit (x86): a program " +
                "loads only DLLs of its own machine type (error 193)")]
    [InlineData("VELKARIN_TEST_WIN_X86", false, null)]
    [InlineData("VELKARIN_TEST_WIN_X64", true, null)]
    public void WindowsDlls(string dll, bool process64, string? message)
    {
        using var binding = new Binding();
        Assert.Equal(message, binding.OtherMachine(Native.StandIn(dll), process64));
    }
}
