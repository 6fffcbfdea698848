"""The licence reading of tools/native_notices.py, on small copyright files written here."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import native_notices as nn  # noqa: E402

DEP5 = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\nUpstream-Name: {name}\n{header}\n"


def dep5(name: str, *paras: str, header: str = "") -> str:
    return DEP5.format(name=name, header=header) + "\n" + "\n\n".join(paras) + "\n"


@pytest.mark.parametrize(
    "text, ids, chosen",
    [
        # The paragraph for the whole tree decides, not the packaging's or a single file's.
        (dep5("gtk", "Files: debian/*\nLicense: GPL-3+", "Files: *\nLicense: LGPL-2+ and Expat", "Files: x.c\nLicense: Apache-2.0"),
         ["LGPL-2.0-or-later", "MIT"], ["LGPL-2.0-or-later", "MIT"]),
        # A choice is shown whole, but only its lightest side binds us.
        (dep5("zstd", "Files: *\nLicense: BSD-3-clause or GPL-2"), ["BSD-3-Clause", "GPL-2.0-only"], ["BSD-3-Clause"]),
        (dep5("blake3", "Files: *\nLicense: CC0-1.0 or Apache-2.0"), ["CC0-1.0", "Apache-2.0"], ["CC0-1.0"]),
        # An exception is dropped from the identifier of the base licence.
        (dep5("x", "Files: *\nLicense: GPL-2+ with OpenSSL exception"), ["GPL-2.0-or-later"], ["GPL-2.0-or-later"]),
        # The header's licence when no paragraph covers the whole tree.
        (dep5("soup", "Files: a/*\nLicense: MIT", header="License: LGPL-2.1+"), ["LGPL-2.1-or-later"], ["LGPL-2.1-or-later"]),
        # Neither: every upstream file's licence, the packaging left out; unknown names kept as written.
        (dep5("ind", "Files: src/*\nLicense: GPL-3", "Files: debian/*\nLicense: MIT", "Files: lib/*\nLicense: Custom-PD"),
         ["GPL-3.0-only", "Custom-PD"], ["GPL-3.0-only", "Custom-PD"]),
        # Files before DEP-5, recognised by their words.
        ("GCC RUNTIME LIBRARY EXCEPTION\nVersion 3.1\n", ["GPL-3.0-or-later WITH GCC-exception-3.1"],
         ["GPL-3.0-or-later WITH GCC-exception-3.1"]),
        ("modify it under the terms of the GNU Lesser General Public\n License as published by the Free Software Foundation;"
         " either\n version 2.1 of the License, or (at your option) any later version.", ["LGPL-2.1-or-later"], ["LGPL-2.1-or-later"]),
        ("Permission is hereby granted, free of charge, to any person obtaining a\ncopy of this software and associated"
         " documentation files (the \"Software\"),\nto deal in the Software without restriction, [...] subject to the"
         " following conditions:\n\nThe above copyright notice and this permission notice (including the next\n"
         "paragraph) shall be included in all copies", ["MIT"], ["MIT"]),
        ("Some words, no licence at all.", [], []),
    ],
)
def test_licences(text, ids, chosen):
    got_ids, got_chosen, _ = nn.licences(text)
    assert (got_ids, got_chosen) == (ids, chosen)


def test_upstream_name():
    assert nn.licences(dep5("GLib", "Files: *\nLicense: LGPL-2.1+"))[2] == "GLib"


@pytest.mark.parametrize(
    "ids, letters",
    [
        (["MIT"], "A"),
        (["Apache-2.0", "MIT"], "A, N"),
        (["LGPL-2.1-or-later"], "A, L"),
        (["GPL-3.0-only", "LGPL-3.0-only"], "A, L, G"),
        (["GPL-3.0-or-later WITH GCC-exception-3.1"], "A"),
    ],
)
def test_obligations(ids, letters):
    assert nn.obligations(ids) == letters


def test_common_licences_resolve_trailing_full_stops_and_links():
    if not os.path.isfile("/usr/share/common-licenses/GPL-3"):
        pytest.skip("no common licences on this system")
    text = "see /usr/share/common-licenses/GPL-3. and /usr/share/common-licenses/GPL, also /usr/share/common-licenses/Nope"
    # GPL is a link to GPL-3: one text, once.
    assert nn.common_licences(text) == [os.path.realpath("/usr/share/common-licenses/GPL-3")]


def test_a_file_no_package_installed_fails_naming_it(tmp_path):
    stray = tmp_path / "libstray.so"
    stray.write_bytes(b"")
    with pytest.raises(nn.Missing, match="libstray.so"):
        nn.gather([("shared", str(stray))])


def test_candidates_cover_the_merged_usr():
    assert "/lib/x86_64-linux-gnu/libc.so.6" in nn.candidates("/usr/lib/x86_64-linux-gnu/libc.so.6")
