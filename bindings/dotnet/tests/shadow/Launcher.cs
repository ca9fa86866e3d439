// A host that shadow-copies its application's assemblies, as ASP.NET on
// .NET Framework does: a domain whose base is the site's folder, whose
// private folder is its bin, with ShadowCopyFiles on. It runs the site's
// Site.exe there by name, so that the assembly loader finds it (and the
// binding's assembly beside it) in bin and copies both before loading.
// Given a third argument, it runs that file instead as a plug-in host
// does: in a shadow-copying domain of the host's own folder, from a folder
// of the plug-in's own, its references resolved from that folder; each is
// copied too.
using System;
using System.IO;
using System.Reflection;

internal static class Launcher
{
    private static int Main(string[] arguments)
    {
        bool plugIn = arguments.Length > 2;
        var setup = new AppDomainSetup();
        // The host's own folder for a plug-in, where this code is found.
        setup.ApplicationBase = plugIn ? AppDomain.CurrentDomain.BaseDirectory
                                       : arguments[0];
        setup.PrivateBinPath = "bin";
        setup.ShadowCopyFiles = "true";
        setup.CachePath = arguments[1];
        setup.ApplicationName = "site";
        AppDomain site = AppDomain.CreateDomain("site", null, setup);
        if (!plugIn)
        {
            return site.ExecuteAssemblyByName("Site");
        }
        site.SetData("plug-in", arguments[2]);
        site.DoCallBack(RunPlugIn);
        return (int)site.GetData("status");
    }

    // In the site's domain.
    private static void RunPlugIn()
    {
        AppDomain domain = AppDomain.CurrentDomain;
        string file = (string)domain.GetData("plug-in");
        string folder = Path.GetDirectoryName(file);
        domain.AssemblyResolve += (sender, wanted) =>
        {
            string path = Path.Combine(
                folder, new AssemblyName(wanted.Name).Name + ".dll");
            return File.Exists(path) ? Assembly.LoadFrom(path) : null;
        };
        domain.SetData("status", domain.ExecuteAssembly(file));
    }
}
