"""What check_alone.py finds in sources compiled together, and which sources its records spare, on
small projects of its own: a few sources in combined units, compiled by the real compiler."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

CHECK = Path(__file__).with_name("check_alone.py")
RECORD = "tests/layout/alone.record"


def project(root: Path, files: dict[str, str], units: dict[str, list[str]], pch: str | None = None,
            build: Path | None = None, flags: tuple[str, ...] = ()) -> Path:
    """Writes the files under root (a name under build/ goes into the build folder, as a generated
    header does) and a build folder (beside root unless said) whose compile_commands.json compiles
    each unit's sources together (with the precompiled header's text forced in front, as the build
    does), searching src/ and the build folder's gen/ for includes."""
    build = build or root.parent / "build"
    for name, text in files.items():
        path = build / name.removeprefix("build/") if name.startswith("build/") else root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (root / RECORD).parent.mkdir(parents=True, exist_ok=True)
    (build / "Unity").mkdir(parents=True, exist_ok=True)
    (build / "gen").mkdir(exist_ok=True)
    forced = []
    if pch is not None:
        (build / "pch.hxx").write_text(pch)
        forced = ["-Winvalid-pch", "-include", str(build / "pch.hxx")]
    entries = []
    for unit, sources in units.items():
        path = build / "Unity" / f"unity_{unit}_cxx.cxx"
        path.write_text("".join(f'#include "{root / source}"\n\n' for source in sources))
        command = ["g++", "-std=c++20", *flags, f"-I{root / 'src'}", f"-I{build / 'gen'}", *forced, "-o", f"{unit}.o",
                   "-c", str(path)]
        entries.append({"directory": str(build), "command": " ".join(command), "file": str(path)})
    (build / "compile_commands.json").write_text(json.dumps(entries))
    return build


def check(build: Path, root: Path, *extra: str, fresh: bool = True, tool: Path = CHECK) -> tuple[int, str, set[str]]:
    """Runs the check; its status, its output and the sources it compiled and passed (those this build
    folder remembers, having remembered none before, unless not fresh)."""
    memo = build / "layout_alone.json"
    if fresh:
        memo.unlink(missing_ok=True)
    done = subprocess.run([sys.executable, str(tool), str(build), "--jobs", "4", "--source-dir", str(root), *extra],
                          capture_output=True, text=True, timeout=300)
    compiled = {str(Path(s).relative_to(root)) for s in json.loads(memo.read_text())} if memo.exists() else set()
    return done.returncode, done.stdout + done.stderr, compiled


@pytest.fixture
def root(tmp_path: Path) -> Path:
    """The project's checkout; its build folder lies outside it, as it may."""
    return tmp_path / "checkout"


def record_of(root: Path) -> dict[str, str]:
    return dict(line.split(" ") for line in (root / RECORD).read_text().splitlines())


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
    # What a source reads must show in its include lines, or a change of it would go unseen: in the checkout, and
    # among the build folder's generated headers.
    ({"src/i.hpp": "#pragma once\nint i();\n", "src/j.cpp": '#define HEADER "i.hpp"\n#include HEADER\n'}, None,
     {"src/j.cpp": UNSEEN}),
    ({"build/gen/made.hpp": "#pragma once\nint made();\n", "src/k.cpp": '#define MADE <made.hpp>\n#include MADE\n'},
     None, {"src/k.cpp": UNSEEN}),
    # Sources that include what they use pass, with or without a precompiled header.
    ({"src/g.cpp": "#include <vector>\nint g() { return int(std::vector<int>{}.size()); }\n",
      "src/h.cpp": "#include <string>\nstd::string h() { return {}; }\n"}, "#include <vector>\n", {}),
]


@pytest.mark.parametrize("files,pch,failing", FAULTS)
def test_a_source_that_leans_on_its_unit_fails(root, files, pch, failing):
    sources = [name for name in files if name.endswith(".cpp")]
    build = project(root, files, {"src": sources}, pch)
    status, output, compiled = check(build, root)
    assert status == (1 if failing else 0), output
    failures = {line.split(" ")[0]: how for line in output.splitlines() for how in (ALONE, UNSEEN) if how in line}
    assert failures == {str(root / source): how for source, how in failing.items()}, output
    assert compiled == set(sources) - set(failing)


BASE_FILES = {
    "CMakeLists.txt": "# the build's rules\n",
    "README.md": "the project\n",
    "src/low.hpp": "#pragma once\nint low();\n",
    "src/mid.hpp": '#pragma once\n#include "low.hpp"\n',
    "src/only_if.hpp": "#pragma once\n",
    "src/one.cpp": '#include "mid.hpp"\nint one() { return low(); }\n',
    "src/two.cpp": '#if defined(SOMETHING)\n#include "only_if.hpp"\n#endif\nint two() { return 2; }\n',
    "src/three.cpp": '#include "conf.hpp"\nint three() { return conf; }\n',
    "build/gen/conf.hpp": "#pragma once\nconstexpr int conf = 3;\n",
}
UNITS = {"src": ["src/one.cpp", "src/two.cpp", "src/three.cpp"]}
EVERY = set(UNITS["src"])


def recorded(root: Path, build: Path | None = None) -> Path:
    """The project, with a record of it written by the check."""
    build = project(root, BASE_FILES, UNITS, build=build)
    status, output, compiled = check(build, root, "--record")
    assert (status, compiled) == (0, EVERY), output
    assert set(record_of(root)) == EVERY, output
    return build


CHANGES = [
    # (files written after the record, sources compiled)
    ({}, set()),
    ({"README.md": "more\n"}, set()),
    # A change of the build's rules that changes no command.
    ({"CMakeLists.txt": "# other rules\n", "src/sub/CMakeLists.txt": "# new rules\n"}, set()),
    ({"src/three.cpp": "int three() { return 33; }\n"}, {"src/three.cpp"}),
    # A header two levels down.
    ({"src/low.hpp": "#pragma once\nlong low();\n"}, {"src/one.cpp"}),
    # Included only inside an #if: it may be read.
    ({"src/only_if.hpp": "#pragma once\nint x();\n"}, {"src/two.cpp"}),
    # A header the build generates, as a change of its configuration does.
    ({"build/gen/conf.hpp": "#pragma once\nconstexpr int conf = 4;\n"}, {"src/three.cpp"}),
    # A new header that takes the place of the one an include found before.
    ({"src/conf.hpp": "#pragma once\nconstexpr int conf = 5;\n"}, {"src/three.cpp"}),
]


@pytest.mark.parametrize("changes,expected", CHANGES)
def test_a_source_is_compiled_when_what_it_reaches_changed_since_the_record(root, changes, expected):
    build = recorded(root)
    project(root, changes, UNITS)
    status, output, compiled = check(build, root)
    assert (status, compiled) == (0, expected), output
    if expected:
        assert f"note: {len(expected)} sources have no line in {RECORD} as they are now" in output
        assert f"{CHECK.resolve()} {build} --record`" in output
    else:
        assert "note:" not in output
    assert set(record_of(root)) == EVERY, "only --record writes the record"


def test_a_change_of_the_flags_or_of_the_check_compiles_every_source(root):
    build = recorded(root)
    tool = root.parent / "tool" / "check_alone.py"
    tool.parent.mkdir()
    tool.write_text(CHECK.read_text() + "# the next version\n")
    assert check(build, root, tool=tool)[2] == EVERY
    assert check(build, root, "--all")[2] == EVERY
    assert check(build, root, "two.cpp")[2] == {"src/two.cpp"}
    project(root, {}, UNITS, flags=("-DSOMETHING=1",))
    assert check(build, root)[2] == EVERY


def test_a_record_line_that_does_not_match_clears_nothing(root):
    build = recorded(root)
    lines = record_of(root)
    (root / RECORD).write_text(f"src/one.cpp {'0' * 64}\nsrc/two.cpp\nsrc/three.cpp {lines['src/three.cpp']}\n")
    status, output, compiled = check(build, root)
    assert (status, compiled) == (0, {"src/one.cpp", "src/two.cpp"}), output
    assert "note: 1 lines of" in output
    # A record a merge left with two lines for a source clears it by either.
    (root / RECORD).write_text("".join(f"{name} {'0' * 64}\n{name} {digest}\n" for name, digest in lines.items()))
    assert check(build, root)[2] == set()
    for unreadable in (b"\xff\xfe not text\n", None):
        (root / RECORD).unlink()
        if unreadable is None:
            (root / RECORD).mkdir()
        else:
            (root / RECORD).write_bytes(unreadable)
        status, output, compiled = check(build, root)
        assert (status, compiled) == (0, EVERY), output
        assert f"note: no {RECORD} could be read" in output


def test_the_record_has_a_line_only_for_what_compiled_alone(root):
    failing = dict(BASE_FILES, **{"src/four.cpp": "std::string four() { return {}; }\n"})
    units = {"src": ["src/two.cpp", "src/four.cpp"], "more": ["src/one.cpp", "src/three.cpp"]}
    build = project(root, failing, units)
    # A source this build does not compile keeps its line while it exists.
    (root / "src/other.cpp").write_text("int other() { return 0; }\n")
    (root / RECORD).write_text(f"src/gone.cpp {'1' * 64}\nsrc/other.cpp {'2' * 64}\n")
    status, output, compiled = check(build, root, "--record")
    assert (status, compiled) == (1, EVERY), output
    assert set(record_of(root)) == EVERY | {"src/other.cpp"}
    assert "(1 that failed have no line)" in output
    # What this build folder saw compile alone gets its line without being compiled again.
    (root / RECORD).unlink()
    status, output, compiled = check(build, root, "--record", fresh=False)
    assert (status, compiled) == (1, EVERY), output
    assert "(1 compiled, 3 unchanged since they last did in this build folder" in output
    assert set(record_of(root)) == EVERY
    (root / "src/four.cpp").write_text("#include <string>\n" + failing["src/four.cpp"])
    status, output, compiled = check(build, root, "--record", fresh=False)
    assert (status, compiled) == (0, EVERY | {"src/four.cpp"}), output
    assert set(record_of(root)) == EVERY | {"src/four.cpp"}
    assert check(build, root)[2] == set()


def test_the_record_is_the_same_wherever_the_checkout_and_the_build_folder_lie(tmp_path):
    inside = tmp_path / "one" / "checkout"
    recorded(inside, build=inside / "build")
    elsewhere = tmp_path / "two" / "deeper" / "checkout"
    build = recorded(elsewhere, build=tmp_path / "two" / "build")
    assert (elsewhere / RECORD).read_bytes() == (inside / RECORD).read_bytes()
    # So a clone compiles nothing the record holds.
    (elsewhere / RECORD).write_bytes((inside / RECORD).read_bytes())
    assert check(build, elsewhere)[2] == set()


def test_this_build_folder_compiles_again_only_what_changed_since_it_compiled_alone(root):
    build = project(root, BASE_FILES, UNITS)
    memo = build / "layout_alone.json"
    run = [sys.executable, str(CHECK), str(build), "--source-dir", str(root)]
    subprocess.run(run, check=True, capture_output=True, timeout=300)
    (root / "src/low.hpp").write_text("#pragma once\nlong low();\n")
    before = json.loads(memo.read_text())
    done = subprocess.run(run, check=True, capture_output=True, text=True, timeout=300)
    assert "(1 compiled, 2 unchanged since they last did in this build folder, 0 as in" in done.stdout
    after = json.loads(memo.read_text())
    assert [s for s in after if after[s] != before[s]] == [str(root / "src/one.cpp")]
    assert not (root / RECORD).exists(), "only --record writes into the checkout"


def test_unknown_source_names_are_refused(root):
    build = project(root, BASE_FILES, UNITS)
    status, output, _ = check(build, root, "one.cpp", "nowhere.cpp")
    assert status == 2 and "no source of the combined units ends with nowhere.cpp" in output
