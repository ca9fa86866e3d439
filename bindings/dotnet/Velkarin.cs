// Velkarin for .NET: the NuGet package's assembly, or this one file added to
// a C# project. NativeMethods is the library's export as it is; Clock is a
// small friendlier face over it.
//
// The library is Velkarin.dll on Windows and libVelkarin.so.1 on Linux. It
// is loaded by full path from folders this file names (beside the assembly
// that holds this code, beside the program, the package's folders), else by
// the system's loader from its own directories: never from the current
// folder, and without any runtime's name probing (Mono's follows libtool
// .la files in the current folder). The same code runs on .NET Framework,
// .NET Core, .NET 5 and later, and Mono. See README.md beside this file.
//
// Mono's compiler knows no nullable reference types, not even a #nullable
// line: the one annotation the API needs is written under
// VELKARIN_NULLABLE, which the package's build defines, and the internals
// keep their nulls to themselves. In a project with Nullable on, the
// warnings below are about those internals, which are checked by hand.
#pragma warning disable 8600, 8601, 8603, 8604, 8618, 8622, 8625
using System;
using System.Collections.Generic;
using System.ComponentModel;
#if NET5_0_OR_GREATER
using System.Diagnostics.CodeAnalysis;
#endif
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Velkarin
{
    /// <summary>The library's one export, ProcSpeedCalc, loaded on first
    /// use.</summary>
    public static class NativeMethods
    {
        /// <summary>The library's name without prefix or suffix, as a
        /// DllImport of it would give it.</summary>
        public const string LibraryName = "Velkarin";

        /// <summary>The library's file on Windows.</summary>
        public const string WindowsFileName = "Velkarin.dll";

        /// <summary>The library's file on Linux, as the runtime package
        /// (libvelkarin1) installs it.</summary>
        public const string LinuxSoname = "libVelkarin.so.1";

        /// <summary>The name the NuGet package gives the Linux library, the
        /// one .NET's own probing finds.</summary>
        public const string LinuxPackageFileName = "libVelkarin.so";

        /// <summary>The processor's clock rate in MHz: time-stamp-counter
        /// cycles across one second of the system's high-resolution
        /// counter. Blocks the calling thread for about a second. +0.0
        /// means the system gives no figure.</summary>
        /// <exception cref="DllNotFoundException">No library was found, or
        /// the one found cannot be loaded; the message names the file and
        /// why.</exception>
        /// <exception cref="BadImageFormatException">The library found is
        /// for another machine type than this process (a 32-bit DLL in a
        /// 64-bit process, or the reverse); the message names both.
        /// </exception>
        /// <exception cref="EntryPointNotFoundException">The library found
        /// has no ProcSpeedCalc.</exception>
        public static float ProcSpeedCalc()
        {
            return Library.Function()();
        }

        /// <summary>The full path of the library's file loaded, as the
        /// system's loader tells it (also where the loader found it by its
        /// soname); null before the first call that loaded one.</summary>
#if VELKARIN_NULLABLE
        public static string? LibraryPath
#else
        public static string LibraryPath
#endif
        {
            get { return Library.LoadedPath; }
        }

        /// <summary>Names the library's file for every load from now on:
        /// the binding then loads that file alone, by its full path, and
        /// looks nowhere else. For an application that places the library
        /// itself (outside the package's folders, or another build of
        /// it).</summary>
        /// <param name="path">The file's full path: Velkarin.dll on
        /// Windows, a libVelkarin.so.1 on Linux, under any name.</param>
        /// <exception cref="ArgumentNullException">path is null.
        /// </exception>
        /// <exception cref="ArgumentException">path is not a full path.
        /// </exception>
        /// <exception cref="InvalidOperationException">Another file is
        /// already loaded: call this before the first measurement (naming
        /// the file loaded, LibraryPath, again is accepted).</exception>
        public static void SetLibraryFile(string path)
        {
            Library.Choose(path);
        }
    }

    /// <summary>The measurement, with "no figure" told apart from a
    /// rate.</summary>
    public static class Clock
    {
        /// <summary>The processor's clock rate in MHz, or null where the
        /// system gives no figure (the library's 0.0; anything else that is
        /// not a positive, finite rate counts as none too). Blocks the
        /// calling thread for about a second; any number of threads may
        /// call it at once.</summary>
        /// <exception cref="DllNotFoundException">See
        /// NativeMethods.ProcSpeedCalc.</exception>
        /// <exception cref="BadImageFormatException">See
        /// NativeMethods.ProcSpeedCalc.</exception>
        /// <exception cref="EntryPointNotFoundException">See
        /// NativeMethods.ProcSpeedCalc.</exception>
        public static float? MeasureMHz()
        {
            float mhz = NativeMethods.ProcSpeedCalc();
            return mhz > 0.0f && !float.IsInfinity(mhz) ? mhz : (float?)null;
        }

        /// <summary>MeasureMHz on a thread of its own, not the thread
        /// pool's: for a UI thread, an async method, or many measurements
        /// at once, which then overlap instead of waiting for pool threads
        /// (each call keeps a thread busy for about a second).</summary>
        /// <returns>The rate in MHz, or null for no figure; the task fails
        /// with the exceptions MeasureMHz throws.</returns>
        public static Task<float?> MeasureMHzAsync()
        {
            return MeasureMHzAsync(CancellationToken.None);
        }

        /// <summary>MeasureMHz on a thread of its own, not the thread
        /// pool's; cancelling ends the wait at once, while the measurement
        /// runs out its second on its thread and its result is dropped.
        /// </summary>
        /// <param name="cancellationToken">Cancels the wait.</param>
        /// <returns>The rate in MHz, or null for no figure; the task fails
        /// with the exceptions MeasureMHz throws, and is cancelled when
        /// the token is.</returns>
        public static Task<float?> MeasureMHzAsync(
            CancellationToken cancellationToken)
        {
            if (cancellationToken.IsCancellationRequested)
            {
                // Cancelled before it began: nothing awaits the task yet.
                var cancelled = new TaskCompletionSource<float?>();
#if NET5_0_OR_GREATER
                cancelled.SetCanceled(cancellationToken);
#else
                cancelled.SetCanceled();
#endif
                return cancelled.Task;
            }
            // The caller's continuations never run on the measurement thread
            // nor inside the Cancel() of whoever cancels the token.
            TaskCompletionSource<float?> completion = NewCompletion();
            CancellationTokenRegistration registration =
                cancellationToken.Register(Cancel, completion);
            // A pool thread would hold up the pool for a second; the pool
            // adds threads slowly, so calls at once would queue.
            var thread = new Thread(() =>
            {
                float? mhz = null;
                Exception failure = null;
                try
                {
                    mhz = MeasureMHz();
                }
                catch (Exception e)
                {
                    failure = e;
                }
                // Before the task completes, so that the thread does
                // nothing after it.
                registration.Dispose();
                Complete(completion, mhz, failure);
            });
            thread.IsBackground = true;
            thread.Name = "Velkarin measurement";
            thread.Start();
            return completion.Task;
        }

#if NET40
        // .NET Framework 4.0 has no RunContinuationsAsynchronously: the task
        // is completed from the pool instead, where its continuations run.
        private static TaskCompletionSource<float?> NewCompletion()
        {
            return new TaskCompletionSource<float?>();
        }

        private static void Complete(TaskCompletionSource<float?> completion,
                                     float? mhz, Exception failure)
        {
            ThreadPool.QueueUserWorkItem(
                state => SetOutcome(completion, mhz, failure));
        }

        private static void Cancel(object completion)
        {
            ThreadPool.QueueUserWorkItem(state =>
                ((TaskCompletionSource<float?>)state).TrySetCanceled(),
                completion);
        }
#else
        private static TaskCompletionSource<float?> NewCompletion()
        {
            return new TaskCompletionSource<float?>(
                TaskCreationOptions.RunContinuationsAsynchronously);
        }

        private static void Complete(TaskCompletionSource<float?> completion,
                                     float? mhz, Exception failure)
        {
            SetOutcome(completion, mhz, failure);
        }

        private static void Cancel(object completion)
        {
            ((TaskCompletionSource<float?>)completion).TrySetCanceled();
        }
#endif

        private static void SetOutcome(TaskCompletionSource<float?> completion,
                                       float? mhz, Exception failure)
        {
            if (failure != null)
            {
                completion.TrySetException(failure);
            }
            else
            {
                completion.TrySetResult(mhz);
            }
        }

        /// <summary>A rate as the velkarin tool prints it: "2445.412 MHz",
        /// whatever the current culture.</summary>
        public static string Format(float mhz)
        {
            // Thousandths rounded half to even, as C's "%.3f" rounds the
            // exact value: the product is exact, a float having 24
            // significant bits, and the quotient is the double nearest a
            // number of three decimals, which "F3" then prints as it is.
            double thousandths = Math.Round((double)mhz * 1000.0,
                                            MidpointRounding.ToEven);
            return (thousandths / 1000.0).ToString(
                       "F3", CultureInfo.InvariantCulture) + " MHz";
        }
    }

    // Finds the library, loads it by full path with the system's loader and
    // looks up its export. A failure leaves nothing loaded, so that the next
    // call looks again.
    internal static class Library
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate float ProcSpeedCalcFunction();

        private static readonly object Lock = new object();
        private static ProcSpeedCalcFunction function;
        private static string loadedPath;
        private static string chosenPath;

        private static readonly bool Windows =
            Environment.OSVersion.Platform == PlatformID.Win32NT;
        private static readonly bool Is64Bit = IntPtr.Size == 8;

        internal static string LoadedPath
        {
            get { lock (Lock) { return loadedPath; } }
        }

        internal static ProcSpeedCalcFunction Function()
        {
            lock (Lock)
            {
                if (function == null)
                {
                    Load();
                }
                return function;
            }
        }

        internal static void Choose(string path)
        {
            if (path == null)
            {
                throw new ArgumentNullException(nameof(path),
                    "Velkarin.NativeMethods.SetLibraryFile takes a full path, not null");
            }
            if (!Path.IsPathRooted(path))
            {
                // A relative name would be looked for in the current folder.
                throw new ArgumentException(
                    "Velkarin.NativeMethods.SetLibraryFile takes a full path, not \"" +
                    path + "\"", nameof(path));
            }
            lock (Lock)
            {
                if (function != null &&
                    string.Equals(Path.GetFullPath(path), loadedPath, Comparison()))
                {
                    return;  // the file loaded: nothing changes
                }
                if (function != null)
                {
                    throw new InvalidOperationException(
                        "Velkarin.NativeMethods.SetLibraryFile(\"" + path +
                        "\") came after the library was loaded, from " +
                        loadedPath + ": call it before the first measurement");
                }
                chosenPath = Path.GetFullPath(path);
            }
        }

        // The file names looked for in each folder.
        private static string[] FileNames()
        {
            return Windows ? new[] { NativeMethods.WindowsFileName }
                           : new[] { NativeMethods.LinuxSoname,
                                     NativeMethods.LinuxPackageFileName };
        }

        // The package's runtime identifier for this process.
        private static string RuntimeIdentifier()
        {
            return (Windows ? "win-" : "linux-") + (Is64Bit ? "x64" : "x86");
        }

        // The package's folder for this process: runtimes/<rid>/native.
        private static string RuntimeFolder()
        {
            return Path.Combine("runtimes", Path.Combine(RuntimeIdentifier(),
                                                         "native"));
        }

        // The folders looked in, in order: the one of the assembly that holds
        // this code (a plug-in's, an add-in's, a test's), and where a host
        // that shadow-copies assemblies took it from; the program's, and the
        // private folders of its domain (an ASP.NET site's bin); each with
        // the package's runtimes/<rid>/native below it; then the folders
        // that .NET's host lists for the application's native files (the
        // package's folder in a build's output), less the runtime's own.
        // Never the current folder.
        internal static List<string> Folders()
        {
            var folders = new List<string>();
            var roots = new List<string>();
            string assembly = AssemblyFile();
            if (!string.IsNullOrEmpty(assembly))
            {
                roots.Add(Path.GetDirectoryName(assembly));
            }
            string original = OriginalAssemblyFile();
            if (!string.IsNullOrEmpty(original))
            {
                roots.Add(Path.GetDirectoryName(original));
            }
            string program = AppDomain.CurrentDomain.BaseDirectory;
            roots.Add(program);
            string relative = AppDomain.CurrentDomain.RelativeSearchPath;
            if (!string.IsNullOrEmpty(relative) && !string.IsNullOrEmpty(program))
            {
                foreach (string folder in relative.Split(';'))
                {
                    if (folder.Length > 0)
                    {
                        roots.Add(Path.Combine(program, folder));
                    }
                }
            }
            foreach (string root in roots)
            {
                Add(folders, root);
                if (!string.IsNullOrEmpty(root))
                {
                    Add(folders, Path.Combine(root, RuntimeFolder()));
                }
            }
            string native = AppDomain.CurrentDomain.GetData(
                "NATIVE_DLL_SEARCH_DIRECTORIES") as string;
            if (native != null)
            {
                string runtime = RuntimeFolders();
                foreach (string folder in native.Split(Path.PathSeparator))
                {
                    if (runtime == null || !IsIn(folder, runtime))
                    {
                        Add(folders, folder);
                    }
                }
            }
            return folders;
        }

        // The assembly's file; "" in a single-file bundle or a native
        // program, where the program's folder, next in line, is the place.
#if NET5_0_OR_GREATER
        [UnconditionalSuppressMessage("SingleFile", "IL3000",
            Justification = "An empty Location is passed over.")]
#endif
        private static string AssemblyFile()
        {
            try
            {
                return typeof(Library).Assembly.Location;
            }
            catch (NotSupportedException)
            {
                return null;  // a dynamic assembly has no file
            }
        }

        // Where a host that shadow-copies assemblies (ASP.NET on .NET
        // Framework, some test runners) found the assembly: Location is the
        // copy's folder then, which holds no library. .NET 5 and later copy
        // nothing.
        private static string OriginalAssemblyFile()
        {
#if NET5_0_OR_GREATER
            return null;
#else
            try
            {
                var codeBase = new Uri(typeof(Library).Assembly.CodeBase);
                return codeBase.IsFile ? codeBase.LocalPath : null;
            }
            catch (NotSupportedException)
            {
                return null;  // a dynamic assembly, or a single-file bundle
            }
            catch (UriFormatException)
            {
                return null;
            }
#endif
        }

        // The folder that holds .NET's shared frameworks, whose own native
        // files the host lists too: no place for the library.
        private static string RuntimeFolders()
        {
            string deps = AppDomain.CurrentDomain.GetData("FX_DEPS_FILE") as string;
            if (string.IsNullOrEmpty(deps) || !Path.IsPathRooted(deps))
            {
                return null;  // self-contained: no shared framework
            }
            // <dotnet>/shared/Microsoft.NETCore.App/<version>/….deps.json
            string version = Path.GetDirectoryName(deps);
            string name = Path.GetDirectoryName(version);
            return name == null ? null : Path.GetDirectoryName(name);
        }

        private static bool IsIn(string folder, string parent)
        {
            if (string.IsNullOrEmpty(folder) || !Path.IsPathRooted(folder))
            {
                return false;
            }
            string full = Trimmed(folder) + Path.DirectorySeparatorChar;
            return full.StartsWith(Trimmed(parent) + Path.DirectorySeparatorChar,
                                   Comparison());
        }

        private static StringComparison Comparison()
        {
            return Windows ? StringComparison.OrdinalIgnoreCase
                           : StringComparison.Ordinal;
        }

        private static string Trimmed(string folder)
        {
            return Path.GetFullPath(folder).TrimEnd(
                Path.DirectorySeparatorChar, Path.AltDirectorySeparatorChar);
        }

        private static void Add(List<string> folders, string folder)
        {
            if (string.IsNullOrEmpty(folder) || !Path.IsPathRooted(folder))
            {
                return;  // a relative folder would be the current one's
            }
            string full = Trimmed(folder);
            foreach (string known in folders)
            {
                if (string.Equals(known, full, Comparison()))
                {
                    return;
                }
            }
            folders.Add(full);
        }

        private static void Load()
        {
            if (chosenPath != null)
            {
                if (!File.Exists(chosenPath))
                {
                    throw new DllNotFoundException(
                        "cannot load " + chosenPath + ": no such file (named by " +
                        "Velkarin.NativeMethods.SetLibraryFile)");
                }
                Bind(chosenPath, Open(chosenPath), chosenPath);
                return;
            }
            List<string> folders = Folders();
            if (Windows)
            {
                // The system's copy, by its full path too: a bare name
                // would be answered by any Velkarin.dll already loaded.
                Add(folders, Environment.SystemDirectory);
            }
            // A file of the other machine is passed over, so that the right
            // one further on (runtimes/<rid>/native, say) still loads; it is
            // reported only if none does.
            string mismatch = null;
            string mismatched = null;
            foreach (string folder in folders)
            {
                foreach (string name in FileNames())
                {
                    string path = Path.Combine(folder, name);
                    if (!File.Exists(path))
                    {
                        continue;
                    }
                    string other = OtherMachine(path, Is64Bit);
                    if (other != null)
                    {
                        if (mismatch == null)
                        {
                            mismatch = "cannot load " + path + ": " + other +
                                       ". " + Sentence(WhatToDo());
                            mismatched = path;
                        }
                        continue;
                    }
                    Bind(path, Open(path), path);
                    return;
                }
            }
            if (mismatch != null)
            {
                throw new BadImageFormatException(mismatch, mismatched);
            }
            string[] names = FileNames();
            string where = "no " + string.Join(" or ", names) + " in " +
                           string.Join(", ", folders.ToArray());
            if (Windows)
            {
                throw new DllNotFoundException(
                    "cannot load " + names[0] + ": " + where + ". " +
                    Sentence(WhatToDo()));
            }
            // On Linux, the soname: LD_LIBRARY_PATH, then the directories
            // the loader knows.
            string error;
            IntPtr handle = LinuxLoader.Open(names[0], out error);
            if (handle == IntPtr.Zero)
            {
                throw new DllNotFoundException(
                    "cannot load " + names[0] + ": " + where +
                    ", nor through the system's loader (" + error + "). " +
                    "Install the libvelkarin1 package, or " + WhatToDo());
            }
            Bind(names[0], handle, names[0]);
        }

        // What puts the right file in place, for a message that ends with it.
        private static string WhatToDo()
        {
            string rid = RuntimeIdentifier();
            string file = Windows ? NativeMethods.WindowsFileName
                                  : NativeMethods.LinuxPackageFileName;
            string packaged = Path.Combine(RuntimeFolder(), file);
            string advice = rid == "win-x86" || rid == "win-x64" || rid == "linux-x64"
                ? "copy the Velkarin NuGet package's " + packaged + " (the " +
                  rid + " one, for this process) beside the program"
                : "build the library for " + rid + ", which the Velkarin NuGet " +
                  "package has none for, and place it beside the program";
            return advice +
                   ", or name the file with Velkarin.NativeMethods.SetLibraryFile";
        }

        private static string Sentence(string text)
        {
            return char.ToUpperInvariant(text[0]) + text.Substring(1);
        }

        private static IntPtr Open(string path)
        {
            string error;
            IntPtr handle = Windows ? WindowsLoader.Open(path, out error)
                                    : LinuxLoader.Open(path, out error);
            if (handle != IntPtr.Zero)
            {
                return handle;
            }
            string other = OtherMachine(path, Is64Bit);
            if (other != null)
            {
                throw new BadImageFormatException(
                    "cannot load " + path + ": " + other + ". " +
                    Sentence(WhatToDo()),
                    path);
            }
            throw new DllNotFoundException("cannot load " + path + ": " +
                                           Unprefixed(error, path));
        }

        private static void Bind(string name, IntPtr handle, string path)
        {
            string error;
            IntPtr address = Windows
                ? WindowsLoader.Find(handle, "ProcSpeedCalc", out error)
                : LinuxLoader.Find(handle, "ProcSpeedCalc", out error);
            if (address == IntPtr.Zero)
            {
                if (Windows)
                {
                    WindowsLoader.Close(handle);
                }
                else
                {
                    LinuxLoader.Close(handle);
                }
                throw new EntryPointNotFoundException(
                    "no ProcSpeedCalc in " + name + ": " +
                    Unprefixed(error, name));
            }
#if NETSTANDARD || NETCOREAPP
            // The generic form: its marshalling is made ahead of time.
            function = Marshal.GetDelegateForFunctionPointer<ProcSpeedCalcFunction>(
                address);
#else
            function = (ProcSpeedCalcFunction)Marshal.GetDelegateForFunctionPointer(
                address, typeof(ProcSpeedCalcFunction));
#endif
            loadedPath = (Windows ? WindowsLoader.FileName(handle)
                                  : LinuxLoader.FileName(handle)) ?? path;
        }

        // dlerror() starts with the file's name: said once is enough.
        private static string Unprefixed(string error, string path)
        {
            string prefix = path + ": ";
            return error != null && error.StartsWith(prefix, StringComparison.Ordinal)
                ? error.Substring(prefix.Length)
                : error;
        }

        // "it is a 64-bit (x86-64) DLL, and this process is 32-bit (x86): ..."
        // for a Windows DLL or a Linux library built for another machine
        // than this process; null for any other file, which keeps the
        // loader's words.
        internal static string OtherMachine(string path, bool process64)
        {
            string machine;
            string kind;
            try
            {
                if (!ReadMachine(path, out machine, out kind))
                {
                    return null;
                }
            }
            catch (IOException)
            {
                return null;
            }
            catch (UnauthorizedAccessException)
            {
                return null;
            }
            string process = process64 ? "64-bit (x86-64)" : "32-bit (x86)";
            if (machine == process)
            {
                return null;
            }
            return "it is a " + machine + " " + kind + ", and this process is " +
                   process + ": a program loads only " +
                   (kind == "DLL" ? "DLLs" : "libraries") +
                   " of its own machine type" +
                   (kind == "DLL" ? " (error 193)" : "");
        }

        // The machine a PE or ELF file was built for, as people know it
        // ("64-bit (x86-64)", or "machine type 0x01C2" for others).
        private static bool ReadMachine(string path, out string machine,
                                        out string kind)
        {
            machine = null;
            kind = null;
            byte[] header = new byte[4096];
            int length;
            using (FileStream file = File.OpenRead(path))
            {
                length = file.Read(header, 0, header.Length);
            }
            if (length >= 0x40 && header[0] == 'M' && header[1] == 'Z')
            {
                int pe = BitConverter.ToInt32(header, 0x3C);
                if (pe <= 0 || pe + 24 > length || header[pe] != 'P' ||
                    header[pe + 1] != 'E' || header[pe + 2] != 0 ||
                    header[pe + 3] != 0)
                {
                    return false;
                }
                int code = BitConverter.ToUInt16(header, pe + 4);
                int characteristics = BitConverter.ToUInt16(header, pe + 22);
                kind = (characteristics & 0x2000) != 0 ? "DLL" : "program";
                machine = code == 0x014C ? "32-bit (x86)"
                        : code == 0x8664 ? "64-bit (x86-64)"
                        : code == 0x01C4 ? "32-bit (ARM)"
                        : code == 0xAA64 ? "64-bit (ARM64)"
                        : "machine type 0x" + code.ToString("X4", CultureInfo.InvariantCulture);
                return true;
            }
            if (length >= 20 && header[0] == 0x7F && header[1] == 'E' &&
                header[2] == 'L' && header[3] == 'F' && header[5] == 1)
            {
                int code = BitConverter.ToUInt16(header, 18);
                kind = "library";
                machine = code == 3 ? "32-bit (x86)"
                        : code == 62 ? "64-bit (x86-64)"
                        : code == 40 ? "32-bit (ARM)"
                        : code == 183 ? "64-bit (ARM64)"
                        : "machine type " + code.ToString(CultureInfo.InvariantCulture);
                return true;
            }
            return false;
        }
    }

    // The Linux loader, libdl's: dlopen with a path loads that file; with a
    // bare soname, it searches LD_LIBRARY_PATH and the system's directories.
    internal static class LinuxLoader
    {
        private const int RTLD_NOW = 2;

        // dlerror's text is kept per thread, but a lock keeps each call and
        // its error together on runtimes that move work between threads.
        private static readonly object Lock = new object();

        [DllImport("libdl.so.2", EntryPoint = "dlopen", CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        private static extern IntPtr DlOpen(string file, int mode);

        [DllImport("libdl.so.2", EntryPoint = "dlsym", CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        private static extern IntPtr DlSym(IntPtr handle, string name);

        [DllImport("libdl.so.2", EntryPoint = "dlclose")]
        private static extern int DlClose(IntPtr handle);

        [DllImport("libdl.so.2", EntryPoint = "dlerror")]
        private static extern IntPtr DlError();

        private const int RTLD_DI_LINKMAP = 2;

        [DllImport("libdl.so.2", EntryPoint = "dlinfo")]
        private static extern int DlInfo(IntPtr handle, int request, out IntPtr info);

        internal static IntPtr Open(string file, out string error)
        {
            lock (Lock)
            {
                DlError();
                IntPtr handle = DlOpen(file, RTLD_NOW);
                error = handle == IntPtr.Zero ? LastError() : null;
                return handle;
            }
        }

        internal static IntPtr Find(IntPtr handle, string name, out string error)
        {
            lock (Lock)
            {
                DlError();
                IntPtr address = DlSym(handle, name);
                error = address == IntPtr.Zero ? LastError() : null;
                return address;
            }
        }

        // Nothing to do when it fails: the handle is dropped either way.
        internal static bool Close(IntPtr handle)
        {
            return DlClose(handle) == 0;
        }

        // The file behind a handle, as the loader opened it: for a bare
        // soname, where it found it. The link map's l_name follows its
        // l_addr.
        internal static string FileName(IntPtr handle)
        {
            IntPtr map;
            if (DlInfo(handle, RTLD_DI_LINKMAP, out map) != 0 || map == IntPtr.Zero)
            {
                return null;
            }
            IntPtr name = Marshal.ReadIntPtr(map, IntPtr.Size);
            string file = name == IntPtr.Zero ? null : Marshal.PtrToStringAnsi(name);
            return string.IsNullOrEmpty(file) ? null : file;
        }

        private static string LastError()
        {
            IntPtr text = DlError();
            return text == IntPtr.Zero ? "unknown error"
                                       : Marshal.PtrToStringAnsi(text);
        }
    }

    // The Windows loader: LoadLibraryExW with a full path opens that file and
    // searches for nothing.
    internal static class WindowsLoader
    {
        private const uint LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
        private const uint SEM_FAILCRITICALERRORS = 0x0001;
        private const uint SEM_NOOPENFILEERRORBOX = 0x8000;

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode,
                   ExactSpelling = true, SetLastError = true)]
        private static extern IntPtr LoadLibraryExW(string file, IntPtr reserved,
                                                    uint flags);

        [DllImport("kernel32.dll", CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true,
                   ExactSpelling = true, SetLastError = true)]
        private static extern IntPtr GetProcAddress(IntPtr module, string name);

        [DllImport("kernel32.dll", ExactSpelling = true)]
        private static extern bool FreeLibrary(IntPtr module);

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode,
                   ExactSpelling = true, SetLastError = true)]
        private static extern uint GetModuleFileNameW(IntPtr module,
            [Out] char[] file, uint size);

        [DllImport("kernel32.dll", ExactSpelling = true, SetLastError = true)]
        private static extern bool SetThreadErrorMode(uint mode, out uint old);

        internal static IntPtr Open(string path, out string error)
        {
            return Load(path, LOAD_WITH_ALTERED_SEARCH_PATH, out error);
        }

        private static IntPtr Load(string file, uint flags, out string error)
        {
            // A broken DLL is reported here, not in a message box; the
            // thread's mode alone, put back after (Windows 7 and later).
            uint old = 0;
            bool quiet = false;
            try
            {
                quiet = SetThreadErrorMode(
                    SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, out old);
            }
            catch (EntryPointNotFoundException)
            {
            }
            IntPtr handle = LoadLibraryExW(file, IntPtr.Zero, flags);
            int code = Marshal.GetLastWin32Error();
            if (quiet)
            {
                uint ignored;
                SetThreadErrorMode(old, out ignored);
            }
            error = handle == IntPtr.Zero ? Describe(code, file) : null;
            return handle;
        }

        internal static IntPtr Find(IntPtr module, string name, out string error)
        {
            IntPtr address = GetProcAddress(module, name);
            error = address == IntPtr.Zero
                ? Describe(Marshal.GetLastWin32Error(), name) : null;
            return address;
        }

        internal static bool Close(IntPtr module)
        {
            return FreeLibrary(module);
        }

        // The module's file as Windows loaded it; the buffer grows until
        // the whole path fits (long paths run past MAX_PATH).
        internal static string FileName(IntPtr module)
        {
            for (int size = 260; size <= 32768; size *= 2)
            {
                var file = new char[size];
                uint length = GetModuleFileNameW(module, file, (uint)size);
                if (length == 0)
                {
                    return null;
                }
                if (length < size)
                {
                    return new string(file, 0, (int)length);
                }
            }
            return null;
        }

        // The system's text for the code, with its insert (error 193's
        // "%1 is not a valid Win32 application.") filled with the file.
        private static string Describe(int code, string file)
        {
            return new Win32Exception(code).Message.TrimEnd().Replace(
                       "%1", file) + " (error " +
                   code.ToString(CultureInfo.InvariantCulture) + ")";
        }
    }
}
