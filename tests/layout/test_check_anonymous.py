"""What check_anonymous.py takes for a clash of names between the anonymous namespaces of sources
compiled as one unit, and what it leaves alone."""

import pytest

from check_anonymous import clashes

CASES = [
    # (first source, second source, names that clash)
    ("namespace {\nint failed(int e) { return e; }\n}", "namespace {\nbool failed(const char*);\n}", ["failed"]),
    ("namespace {\nstruct Entry { int a; };\n}", "namespace {\nclass Entry;\n}", ["Entry"]),
    ("namespace {\nconstexpr int limit = 3;\n}", "namespace {\nconst auto limit = [] { return 4; }();\n}", ["limit"]),
    ("namespace {\ntemplate <typename T>\nT pick(T a) { return a; }\n}", "namespace {\nint pick(int);\n}", ["pick"]),
    # The same alias again is allowed; another is not.
    ("namespace {\nusing json = nlohmann::json;\n}", "namespace {\nusing json = nlohmann::json;\n}", []),
    ("namespace {\nusing Clock = std::chrono::steady_clock;\n}", "namespace {\nusing Clock = std::chrono::system_clock;\n}",
     ["Clock"]),
    # Macros' uses, names outside anonymous namespaces, and what a body declares are no clash.
    ("namespace {\nTEST(A, B) { int x = 1; }\n}", "namespace {\nTEST(A, C) { int x = 2; }\n}", []),
    ("namespace vidovo {\nint failed();\n}", "namespace vidovo {\nint failed();\n}", []),
    ("namespace {\nvoid f() { int inner = 0; }\n}", "namespace {\nvoid g() { int inner = 1; }\n}", []),
    # Comments and strings are not read.
    ("namespace {\n// int failed();\nconst char* t = \"int failed();\";\n}", "namespace {\nint failed();\n}", []),
]


@pytest.mark.parametrize("first,second,expected", CASES)
def test_names_that_meet(tmp_path, first, second, expected):
    a, b = tmp_path / "a.cpp", tmp_path / "b.cpp"
    a.write_text(first)
    b.write_text(second)
    assert sorted(clashes([str(a), str(b)])) == expected
