"""The xunit project (unit/) over the stand-in libraries: `dotnet test`, as
a .NET developer runs it, from a copy outside the source tree that takes
the package from the build tree's packages/ folder."""

import pytest

pytestmark = pytest.mark.linux


# The first restore fetches xunit and the test SDK into the tree's NuGet
# folder; the build and the run take about 15 s more.
@pytest.mark.timeout(300)
def test_xunit_suite_passes(build, project, dotnet_command):
    unit = project("unit")
    x86, x64 = build.nuget_windows_dlls
    output = dotnet_command(
        "test", "--logger", "console;verbosity=normal", cwd=unit,
        env={"VELKARIN_TEST_SCRIPTED": build.scripted,
             "VELKARIN_TEST_NO_EXPORT": build.no_export,
             "VELKARIN_TEST_WIN_X86": x86, "VELKARIN_TEST_WIN_X64": x64},
        timeout=280)
    print(output)
    assert "Test Run Successful." in output, output
