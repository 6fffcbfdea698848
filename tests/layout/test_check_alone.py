"""What check_alone.py finds in sources compiled together, and which sources a change has it compile,
on small projects of its own: a few sources in combined units, compiled by the real compiler."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

CHECK = Path(__file__).with_name("check_alone.py")


def project(root: Path, files: dict[str, str], units: dict[str, list[str]], pch: str | None = None) -> Path:
    """Writes the files under root and a build folder whose compile_commands.json compiles each unit's
    sources together (with the precompiled header's text forced in front, as the build does)."""
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    build = root / "build"
    (build / "Unity").mkdir(parents=True, exist_ok=True)
    forced = []
    if pch is not None:
        (build / "pch.hxx").write_text(pch)
        forced = ["-Winvalid-pch", "-include", str(build / "pch.hxx")]
    entries = []
    for unit, sources in units.items():
        path = build / "Unity" / f"unity_{unit}_cxx.cxx"
        path.write_text("".join(f'#include "{root / source}"\n\n' for source in sources))
        command = ["g++", "-std=c++20", f"-I{root / 'src'}", *forced, "-o", f"{unit}.o", "-c", str(path)]
        entries.append({"directory": str(build), "command": " ".join(command), "file": str(path)})
    (build / "compile_commands.json").write_text(json.dumps(entries))
    return build


def check(build: Path, root: Path, *extra: str) -> tuple[int, str, set[str]]:
    """Runs the check; its status, its output and the sources it compiled (those it remembers, the
    build folder having remembered none before)."""
    memo = build / "layout_alone.json"
    memo.unlink(missing_ok=True)
    done = subprocess.run([sys.executable, str(CHECK), str(build), "--jobs", "4", "--source-dir", str(root), *extra],
                          capture_output=True, text=True, timeout=300)
    compiled = {str(Path(s).relative_to(root)) for s in json.loads(memo.read_text())} if memo.exists() else set()
    return done.returncode, done.stdout + done.stderr, compiled


ALONE = " does not compile alone"
UNSEEN = " which no include line names"
FAULTS = [
    # (files, the sources among them as one unit in their order, what the precompiled header holds, the sources
    # that must fail and how)
    # A name that only an earlier source of the unit includes.
    ({"src/a.cpp": "#include <string>\nstd::string a() { return {}; }\n",
      "src/b.cpp": "std::string b() { return {}; }\n"}, None, {"src/b.cpp": ALONE}),
    # A name that only the precompiled header includes.
    ({"src/c.cpp": "int c() { std::vector<int> v; return int(v.size()); }\n"}, "#include <vector>\n", {"src/c.cpp": ALONE}),
    # What an earlier source of the unit declares or brings into its namespace.
    ({"src/d.cpp": "#include <string>\nusing namespace std::string_literals;\nint helper() { return 1; }\n",
      "src/e.cpp": "#include <string>\nauto e() { return \"x\"s; }\nint f() { return helper(); }\n"}, None,
     {"src/e.cpp": ALONE}),
    # What a source reads must show in its include lines, or a change of it would go unseen.
    ({"src/i.hpp": "#pragma once\nint i();\n", "src/j.cpp": '#define HEADER "i.hpp"\n#include HEADER\n'}, None,
     {"src/j.cpp": UNSEEN}),
    # Sources that include what they use pass, with or without a precompiled header.
    ({"src/g.cpp": "#include <vector>\nint g() { return int(std::vector<int>{}.size()); }\n",
      "src/h.cpp": "#include <string>\nstd::string h() { return {}; }\n"}, "#include <vector>\n", {}),
]


@pytest.mark.parametrize("files,pch,failing", FAULTS)
def test_a_source_that_leans_on_its_unit_fails(tmp_path, files, pch, failing):
    sources = [name for name in files if name.endswith(".cpp")]
    build = project(tmp_path, files, {"src": sources}, pch)
    status, output, compiled = check(build, tmp_path)
    assert status == (1 if failing else 0), output
    failures = {line.split(" ")[0]: how for line in output.splitlines() for how in (ALONE, UNSEEN) if how in line}
    assert failures == {str(tmp_path / source): how for source, how in failing.items()}, output
    assert compiled == set(sources) - set(failing)


BASE_FILES = {
    "CMakeLists.txt": "# the build's rules\n",
    "README.md": "the project\n",
    "src/low.hpp": "#pragma once\nint low();\n",
    "src/mid.hpp": '#pragma once\n#include "low.hpp"\n',
    "src/only_if.hpp": "#pragma once\n",
    "src/one.cpp": '#include "mid.hpp"\nint one() { return low(); }\n',
    "src/two.cpp": '#if defined(SOMETHING)\n#include "only_if.hpp"\n#endif\nint two() { return 2; }\n',
    "src/three.cpp": "int three() { return 3; }\n",
}
UNITS = {"src": ["src/one.cpp", "src/two.cpp", "src/three.cpp"]}
EVERY = set(UNITS["src"])


def git(root: Path, *args: str) -> None:
    subprocess.run(["git", "-C", str(root), "-c", "user.name=t", "-c", "user.email=t@t", *args], check=True,
                   capture_output=True)


def repository(root: Path) -> Path:
    """The project as a git checkout on its main line, whose last commit changed only the README."""
    build = project(root, BASE_FILES, UNITS)
    (root / ".gitignore").write_text("/build/\n")
    git(root, "init", "-q", "-b", "main")
    git(root, "add", "-A")
    git(root, "commit", "-qm", "the project")
    (root / "README.md").write_text("the project, read me\n")
    git(root, "commit", "-qam", "notes")
    return build


CHANGES = [
    # (files written after the main line's commit, whether they are committed, sources compiled)
    ({}, False, set()),
    ({"README.md": "more\n"}, True, set()),
    ({"src/three.cpp": "int three() { return 33; }\n"}, False, {"src/three.cpp"}),
    # Through a header that includes the changed one.
    ({"src/low.hpp": "#pragma once\nlong low();\n"}, True, {"src/one.cpp"}),
    # Included only inside an #if: it may be read.
    ({"src/only_if.hpp": "#pragma once\nint x();\n"}, False, {"src/two.cpp"}),
    # The build's rules, and this check, may change how every source compiles.
    ({"CMakeLists.txt": "# other rules\n"}, True, EVERY),
    ({"src/sub/CMakeLists.txt": "# new rules\n"}, False, EVERY),
]


@pytest.mark.parametrize("changes,committed,expected", CHANGES)
def test_a_branch_compiles_what_it_changed(tmp_path, changes, committed, expected):
    build = repository(tmp_path)
    git(tmp_path, "checkout", "-qb", "branch")
    for name, text in changes.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    if committed:
        git(tmp_path, "add", "-A")
        git(tmp_path, "commit", "-qm", "change")
    status, output, compiled = check(build, tmp_path)
    assert status == 0, output
    assert compiled == expected, output


def test_the_main_line_compiles_what_its_last_commit_changed(tmp_path):
    build = repository(tmp_path)
    (tmp_path / "src/low.hpp").write_text("#pragma once\nlong low();\n")
    git(tmp_path, "commit", "-qam", "change")
    assert check(build, tmp_path)[2] == {"src/one.cpp"}
    # A new source in a unit, not yet committed.
    (tmp_path / "src/four.cpp").write_text("int four() { return 4; }\n")
    project(tmp_path, {}, {"src": UNITS["src"] + ["src/four.cpp"]})
    assert check(build, tmp_path)[2] == {"src/one.cpp", "src/four.cpp"}


def test_without_a_main_line_or_when_asked_every_source_compiles(tmp_path):
    build = project(tmp_path, BASE_FILES, UNITS)
    status, output, compiled = check(build, tmp_path)
    assert (status, compiled) == (0, EVERY), output
    assert "is not a git checkout" in output
    build = repository(tmp_path / "repo")
    git(tmp_path / "repo", "branch", "-qm", "main", "other")
    status, output, compiled = check(build, tmp_path / "repo")
    assert (status, compiled) == (0, EVERY), output
    git(tmp_path / "repo", "branch", "-qm", "other", "main")
    assert check(build, tmp_path / "repo")[2] == set()
    assert check(build, tmp_path / "repo", "--all")[2] == EVERY


def test_this_build_folder_compiles_again_only_what_changed_since_it_compiled_alone(tmp_path):
    build = project(tmp_path, BASE_FILES, UNITS)
    memo = build / "layout_alone.json"
    run = [sys.executable, str(CHECK), str(build), "--source-dir", str(tmp_path)]
    subprocess.run(run, check=True, capture_output=True, timeout=300)
    (tmp_path / "src/low.hpp").write_text("#pragma once\nlong low();\n")
    before = json.loads(memo.read_text())
    done = subprocess.run(run, check=True, capture_output=True, text=True, timeout=300)
    assert "(1 compiled, 2 unchanged since they last did here)" in done.stdout
    after = json.loads(memo.read_text())
    assert [s for s in after if after[s] != before[s]] == [str(tmp_path / "src/one.cpp")]
