// Stand-ins for the .NET Core 3.0 interop API, which Mono's class library
// lacks, with the signatures .NET documents: with them mcs compiles
// Velkarin.cs's .NET Core branch. That branch is only built here, never run.
using System.Reflection;

namespace System.Runtime.InteropServices
{
    public delegate IntPtr DllImportResolver(string libraryName,
                                             Assembly assembly,
                                             DllImportSearchPath? searchPath);

    public static class NativeLibrary
    {
        public static void SetDllImportResolver(Assembly assembly,
                                                DllImportResolver resolver)
        {
            throw new NotSupportedException();
        }

        public static IntPtr Load(string libraryPath)
        {
            throw new NotSupportedException();
        }
    }
}
