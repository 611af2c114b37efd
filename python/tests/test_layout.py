"""The ctypes records against the C compiler's layout of KestroLib.h.

A small C program, written from the list of mirrored records, prints the
size and alignment of every record and the offset and size of every field;
each must equal what ctypes computes. A field that exists only on the Python
side does not compile, so the two cannot drift apart unnoticed.
"""

import ctypes
import os
import shutil
import subprocess

import pytest

from conftest import ROOT
from kestrolib import _records as r


def probe_source():
    lines = [
        "#include <stddef.h>",
        "#include <stdio.h>",
        '#include "KestroLib.h"',
        "#define ALIGN(T) offsetof(struct { char c; T t; }, t)",
        "int main(void) {",
    ]
    for record in r.RECORDS:
        name = record.__name__
        lines.append(f'    printf("{name} %zu %zu\\n", sizeof({name}), ALIGN({name}));')
        for field, _ in record._fields_:
            lines.append(
                f'    printf("{name}.{field} %zu %zu\\n", offsetof({name}, {field}), sizeof((({name}*)0)->{field}));'
            )
    lines += ["    return 0;", "}"]
    return "\n".join(lines) + "\n"


def ctypes_layout():
    layout = {}
    for record in r.RECORDS:
        name = record.__name__
        layout[name] = (ctypes.sizeof(record), ctypes.alignment(record))
        for field, ctype in record._fields_:
            layout[f"{name}.{field}"] = (getattr(record, field).offset, ctypes.sizeof(ctype))
    return layout


def test_records_match_the_c_layout(tmp_path):
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.fail("no C compiler (cc) to check the record layout with; install gcc")
    source = tmp_path / "layout_probe.c"
    source.write_text(probe_source())
    exe = tmp_path / "layout_probe"
    build = subprocess.run(
        [cc, "-std=c99", "-Wall", "-Werror", "-I", str(ROOT / "include"), str(source), "-o", str(exe)],
        capture_output=True,
        text=True,
    )
    assert build.returncode == 0, f"the layout probe does not compile (a field unknown to C?):\n{build.stderr}"
    out = subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout
    c_layout = {}
    for line in out.splitlines():
        key, a, b = line.split()
        c_layout[key] = (int(a), int(b))
    ours = ctypes_layout()
    assert set(c_layout) == set(ours)
    differences = {k: (ours[k], c_layout[k]) for k in ours if ours[k] != c_layout[k]}
    assert not differences, "ctypes (offset or size, size) against C: " + repr(differences)
    # Every record of the frame and the descriptions is covered, the big ones included.
    assert c_layout["sFrameOfMocapData"][0] == ctypes.sizeof(r.sFrameOfMocapData) > 250_000
