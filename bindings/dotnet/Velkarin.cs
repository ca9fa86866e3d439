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
using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;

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

        /// <summary>The library loaded: its full path, or on Linux its
        /// soname where the system's loader found it; null before the first
        /// call that loaded one.</summary>
        public static string LibraryPath
        {
            get { return Library.LoadedPath; }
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

        // The file names looked for in each folder.
        private static string[] FileNames()
        {
            return Windows ? new[] { NativeMethods.WindowsFileName }
                           : new[] { NativeMethods.LinuxSoname,
                                     NativeMethods.LinuxPackageFileName };
        }

        // The package's folder for this process: runtimes/<rid>/native.
        private static string RuntimeFolder()
        {
            return Path.Combine("runtimes", Path.Combine(
                (Windows ? "win-" : "linux-") + (Is64Bit ? "x64" : "x86"),
                "native"));
        }

        // The folders looked in, in order: the one of the assembly that holds
        // this code (a plug-in's, an add-in's, a test's), the program's, each
        // with the package's runtimes/<rid>/native below it, then the folders
        // that .NET's host lists for the application's native files (the
        // package's folder in a build's output). Never the current folder.
        internal static List<string> Folders()
        {
            var folders = new List<string>();
            var roots = new List<string>();
            string assembly = null;
            try
            {
                assembly = typeof(Library).Assembly.Location;
            }
            catch (NotSupportedException)
            {
                // A dynamic assembly has no file.
            }
            if (!string.IsNullOrEmpty(assembly))
            {
                roots.Add(Path.GetDirectoryName(assembly));
            }
            roots.Add(AppDomain.CurrentDomain.BaseDirectory);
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
                foreach (string folder in native.Split(Path.PathSeparator))
                {
                    Add(folders, folder);
                }
            }
            return folders;
        }

        private static void Add(List<string> folders, string folder)
        {
            if (string.IsNullOrEmpty(folder) || !Path.IsPathRooted(folder))
            {
                return;  // a relative folder would be the current one's
            }
            string full = Path.GetFullPath(folder).TrimEnd(
                Path.DirectorySeparatorChar, Path.AltDirectorySeparatorChar);
            StringComparison comparison = Windows
                ? StringComparison.OrdinalIgnoreCase
                : StringComparison.Ordinal;
            foreach (string known in folders)
            {
                if (string.Equals(known, full, comparison))
                {
                    return;
                }
            }
            folders.Add(full);
        }

        private static void Load()
        {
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
                            mismatch = "cannot load " + path + ": " + other;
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
            string file = Windows ? NativeMethods.WindowsFileName
                                  : NativeMethods.LinuxSoname;
            string where = "not in " + string.Join(", ", folders.ToArray());
            if (Windows)
            {
                throw new DllNotFoundException("cannot load " + file + ": " +
                                               where);
            }
            // On Linux, the soname: LD_LIBRARY_PATH, then the directories
            // the loader knows.
            string error;
            IntPtr handle = LinuxLoader.Open(file, out error);
            if (handle == IntPtr.Zero)
            {
                throw new DllNotFoundException(
                    "cannot load " + file + ": " + where +
                    ", and the system's loader: " + error);
            }
            Bind(file, handle, file);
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
                    "cannot load " + path + ": " + other, path);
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
            function = (ProcSpeedCalcFunction)Marshal.GetDelegateForFunctionPointer(
                address, typeof(ProcSpeedCalcFunction));
            loadedPath = path;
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

        [DllImport("libdl.so.2", EntryPoint = "dlopen")]
        private static extern IntPtr DlOpen(string file, int mode);

        [DllImport("libdl.so.2", EntryPoint = "dlsym")]
        private static extern IntPtr DlSym(IntPtr handle, string name);

        [DllImport("libdl.so.2", EntryPoint = "dlclose")]
        private static extern int DlClose(IntPtr handle);

        [DllImport("libdl.so.2", EntryPoint = "dlerror")]
        private static extern IntPtr DlError();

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

        internal static void Close(IntPtr handle)
        {
            DlClose(handle);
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
                   ExactSpelling = true, SetLastError = true)]
        private static extern IntPtr GetProcAddress(IntPtr module, string name);

        [DllImport("kernel32.dll", ExactSpelling = true)]
        private static extern bool FreeLibrary(IntPtr module);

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
            error = handle == IntPtr.Zero ? Describe(code) : null;
            return handle;
        }

        internal static IntPtr Find(IntPtr module, string name, out string error)
        {
            IntPtr address = GetProcAddress(module, name);
            error = address == IntPtr.Zero
                ? Describe(Marshal.GetLastWin32Error()) : null;
            return address;
        }

        internal static void Close(IntPtr module)
        {
            FreeLibrary(module);
        }

        private static string Describe(int code)
        {
            return new Win32Exception(code).Message.TrimEnd() + " (error " +
                   code.ToString(CultureInfo.InvariantCulture) + ")";
        }
    }
}
