// Velkarin for .NET: add this one file to a C# project. NativeMethods is the
// raw P/Invoke declaration; Clock is a small friendlier face over it.
//
// The library's file is Velkarin.dll on Windows and libVelkarin.so.1 on
// Linux. The declaration names "Velkarin", which Windows finds as
// Velkarin.dll. On Linux each runtime is told the soname, because its own
// probing would look for libVelkarin.so, which only the -dev package has:
//   .NET Core 3.0 and later: the resolver registered below;
//   Mono: a dllmap in the application's .config file (see app.config).
// See README.md beside this file.
using System;
using System.Globalization;
using System.Reflection;
using System.Runtime.InteropServices;

namespace Velkarin
{
    /// <summary>The library's one export, declared as it is.</summary>
    public static class NativeMethods
    {
        /// <summary>The name the declaration uses: Velkarin.dll on Windows;
        /// mapped to <see cref="LinuxSoname"/> on Linux.</summary>
        public const string LibraryName = "Velkarin";

        /// <summary>The file loaded on Linux, found the way the dynamic
        /// loader finds any library (LD_LIBRARY_PATH, then the system's
        /// directories), never in the current directory.</summary>
        public const string LinuxSoname = "libVelkarin.so.1";

#if NETCOREAPP3_0_OR_GREATER || NETCOREAPP3_0 || NETCOREAPP3_1
        static NativeMethods()
        {
            try
            {
                NativeLibrary.SetDllImportResolver(
                    typeof(NativeMethods).Assembly, Resolve);
            }
            catch (InvalidOperationException)
            {
                // The assembly already has a resolver of its own; that one
                // must map LibraryName itself (README.md).
            }
        }

        private static IntPtr Resolve(string name, Assembly assembly,
                                      DllImportSearchPath? searchPath)
        {
            if (name != LibraryName ||
                !RuntimeInformation.IsOSPlatform(OSPlatform.Linux))
            {
                return IntPtr.Zero;  // the runtime's own search
            }
            // A bare soname goes to dlopen as it is: no directory of the
            // application's, and not the current one.
            return NativeLibrary.Load(LinuxSoname);
        }
#endif

        /// <summary>The processor's clock rate in MHz: time-stamp-counter
        /// cycles across one second of the system's high-resolution
        /// counter. Blocks the calling thread for about a second. +0.0
        /// means the system gives no figure.</summary>
        // On Windows only the application's folder and System32 are
        // searched, never the current directory.
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl,
                   ExactSpelling = true)]
        [DefaultDllImportSearchPaths(DllImportSearchPath.ApplicationDirectory |
                                     DllImportSearchPath.System32)]
        public static extern float ProcSpeedCalc();
    }

    /// <summary>The measurement, with "no figure" and a library that cannot
    /// be loaded told apart from a rate.</summary>
    public static class Clock
    {
        /// <summary>The processor's clock rate in MHz, or null where the
        /// system gives no figure (the library's 0.0; anything else that is
        /// not a positive, finite rate counts as none too). Blocks the
        /// calling thread for about a second; any number of threads may
        /// call it at once.</summary>
        /// <exception cref="DllNotFoundException">The library could not be
        /// loaded; the message names the file.</exception>
        /// <exception cref="EntryPointNotFoundException">The library that
        /// was loaded has no ProcSpeedCalc.</exception>
        public static float? MeasureMHz()
        {
            float mhz;
            try
            {
                mhz = NativeMethods.ProcSpeedCalc();
            }
            catch (DllNotFoundException e)
            {
                throw new DllNotFoundException(LoadFailure(e), e);
            }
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

        private static string LoadFailure(DllNotFoundException e)
        {
            if (!RuntimeInformation.IsOSPlatform(OSPlatform.Linux))
            {
                return "cannot load Velkarin.dll from the application's " +
                       "folder or System32: " + e.Message;
            }
            string message = "cannot load " + NativeMethods.LinuxSoname;
            if (Type.GetType("Mono.Runtime") != null &&
                e.Message.IndexOf(NativeMethods.LinuxSoname,
                                  StringComparison.Ordinal) < 0)
            {
                // Mono's message names what it looked for: here not the
                // soname, so the mapping is missing.
                message += " (Mono needs <dllmap dll=\"" +
                           NativeMethods.LibraryName + "\" target=\"" +
                           NativeMethods.LinuxSoname + "\" os=\"linux\"/> " +
                           "in the application's .config file)";
            }
            message += ": " + e.Message;
            return message;
        }
    }
}
