"""Velkarin.cs added by hand to a new console project, as a C# developer
may take it instead of the package: it builds with no warning under the
strictest settings people use, Nullable on or off."""

import shutil

import pytest

from velkarin_harness.commands import run

pytestmark = pytest.mark.linux


# A new project and its build, restoring nothing but the SDK's own: 60 s.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("nullable", ["enable", "disable"])
def test_the_file_builds_warning_free_in_a_new_console_project(
        build, dotnet, dotnet_env, dotnet_command, tmp_path, nullable):
    app = tmp_path / "app"
    run(dotnet, "new", "console", "-o", str(app), cwd=tmp_path,
        env=dotnet_env, timeout=60)
    shutil.copy(f"{build.source}/bindings/dotnet/Velkarin.cs", app)
    output = dotnet_command("build", f"-p:Nullable={nullable}",
                            "-p:TreatWarningsAsErrors=true",
                            "-p:AnalysisLevel=latest-recommended", cwd=app)
    assert " 0 Warning(s)" in output, output
