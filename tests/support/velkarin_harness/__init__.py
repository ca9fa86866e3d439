"""What the project's Python suites share beyond pytest, as one package
under a name of its own, so that no module of it can hide an installed one
(pytest.ini puts tests/support on the module path)."""
