#!/usr/bin/env python3
"""Every C++ source of the project is laid out as .clang-format says. Runs Debian 12's clang-format
(version 14: another version lays some lines out otherwise) over the tracked sources and prints what
it would change; exits 1 if anything. To lay a file out: clang-format-14 -i FILE."""
import pathlib
import shutil
import subprocess
import sys

SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".c")


def sources(root):
    """The tracked C++ sources, or, outside a git checkout, those in the tree without build output."""
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True, check=True)
        names = [n for n in listed.stdout.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        skip = ("build", ".git", "node_modules")
        names = [str(p.relative_to(root)) for p in root.rglob("*")
                 if p.is_file() and not any(part.startswith(skip) for part in p.relative_to(root).parts)]
    return sorted(n for n in names if n.endswith(SUFFIXES))


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    tool = shutil.which("clang-format-14")
    if tool is None:
        print("clang-format-14 is not installed (scripts/install-deps.sh installs it)")
        return 1
    files = sources(root)
    if not files:
        print(f"no C++ sources found under {root}")
        return 1
    run = subprocess.run([tool, "--dry-run", "-Werror", *files], cwd=root, capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stderr[-20000:], end="")
        print("\nNot laid out as .clang-format says; lay the files above out with clang-format-14 -i FILE.")
        return 1
    print(f"{len(files)} C++ sources laid out as .clang-format says")
    return 0


if __name__ == "__main__":
    sys.exit(main())
