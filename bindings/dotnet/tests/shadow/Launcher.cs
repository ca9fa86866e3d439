// A host that shadow-copies its application's assemblies, as ASP.NET on
// .NET Framework does: a domain whose base is the site's folder, whose
// private folder is its bin, with ShadowCopyFiles on. It runs the site's
// Site.exe there by name, so that the assembly loader finds it (and the
// binding's assembly beside it) in bin and copies both before loading.
using System;

internal static class Launcher
{
    private static int Main(string[] arguments)
    {
        var setup = new AppDomainSetup();
        setup.ApplicationBase = arguments[0];
        setup.PrivateBinPath = "bin";
        setup.ShadowCopyFiles = "true";
        setup.CachePath = arguments[1];
        setup.ApplicationName = "site";
        AppDomain site = AppDomain.CreateDomain("site", null, setup);
        return site.ExecuteAssemblyByName("Site");
    }
}
