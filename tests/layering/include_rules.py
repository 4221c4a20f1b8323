#!/usr/bin/env python3
"""Which folder may include what: reads the #include lines of every source in the tree
and fails on each one that crosses a line the layering does not allow.

    include_rules.py ROOT         check the tree at ROOT
    include_rules.py --self-test  check the checker on small trees with deliberate breaches

An include names a file of the tree when the name exists from the top of the tree or
from the including file's folder ("../" included); anything else is a system or
library header and is not looked at. Every source must sit in a folder of RULES, so a
new folder fails here until it is given its line.
"""
import os
import re
import sys
import tempfile

RECORDS = ["se_sdk2/se_records.h"]
HOST = ["host"] + RECORDS
MODEL = ["string_model", "se_sdk2"]
# The model's two entry functions, linked into a plug-in: the entry points a host finds in
# the module file, and nothing of the model's inside.
LINKED_MODEL = ["string_model/exports.h"]

# Folder: what its sources may include besides the folder's own files. One line a folder.
RULES = {
    "se_sdk2": [],
    "string_model": ["se_sdk2"],
    "host": RECORDS,
    "instrument": HOST,
    "tools/render": HOST + ["instrument"],
    "tools/sound": HOST + ["instrument", "tools/render"],  # the report plays the instrument as the renderer does
    "lv2": HOST + ["instrument", "plugins/varlo/watch.h"],  # the window's pictures: taken in run(), shown by the LV2 window
    "plugins": HOST + ["instrument"] + LINKED_MODEL,  # each plug-in carries the model in its binary
    "web": HOST + ["instrument", "tools/render/midi_structure.h", "tools/render/midi_messages.h"] + LINKED_MODEL,  # the page: the model linked in, the renderer's file check and records
    "bench": HOST + ["tools/render"],  # the render job timed in-process
    "fuzz": HOST,
    "tests/support": HOST + ["plugins/varlo/layout.h"],  # the window's screenshots checked against its layout
    "tests/abi": HOST + ["tests/support", "instrument", "string_model/reference.h"] + LINKED_MODEL,  # the instrument's phrase digest (the model linked in for WebAssembly); the digest's readable model
    "tests/hostile": HOST + ["tests/support"],
    "tests/render": HOST + ["tests/support", "tools/render", "tools/sound"],  # the patches measured as the report measures
    # the window's pictures, reached as a host's window reaches them; its screenshots checked against its layout
    "tests/lv2": HOST + ["tests/support", "lv2/watch_access.h", "plugins/varlo/watch.h", "plugins/varlo/layout.h"],
    # the linked model against the file; the VST3's takes measured as the LV2's (tests/daw); the
    # plug-ins' samples digested as the builds' digests are (tests/abi); the window's layout,
    # preset menu and picture ring, which its screenshots and the ring's test check; the
    # player's preset files and the standalone program's settings, tested without a display
    "tests/plugins": HOST + ["instrument", "tests/support", "tests/daw/analysis.h", "tests/daw/take.h", "tests/abi/digest.h",
                             "plugins/varlo/layout.h", "plugins/varlo/preset_menu.h", "plugins/varlo/watch.h",
                             "plugins/varlo/user_presets.h", "plugins/varlo/settings.h"] + LINKED_MODEL,
    # the takes' tone measured as the sound report measures; Ardour run as the other tests run programs
    "tests/daw": ["tests/lv2", "tools/sound", "tests/support/children.h"],
    "tests/sound": ["tools/sound"],
    "tests/instrument": HOST + ["instrument", "tests/support", "tools/sound"],
    "tests/se_sdk2": ["se_sdk2"],
    "tests/string_model": MODEL + ["tests/support"],
}

# Include roots other than the top of the tree that a build might add: a name found only
# there is reported, since the rules see an include by its path from the top.
HIDDEN_ROOTS = ("tests",)

SOURCE = re.compile(r"\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SKIP = {".git", "build", "out"}


def under(path, prefix):
    return path == prefix or path.startswith(prefix + "/")


def folder_of(path, rules):
    best = None
    for folder in rules:
        if under(path, folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def resolve(root, source, name, quoted, roots=("",)):
    """The tree path that `name` names when `source` includes it, or None."""
    candidates = [os.path.join(r, name) for r in roots]
    if quoted:
        candidates.append(os.path.join(os.path.dirname(source), name))
    for candidate in candidates:
        path = os.path.normpath(candidate).replace(os.sep, "/")
        if path.startswith("../") or path == "..":
            continue
        if os.path.isfile(os.path.join(root, path)):
            return path
    return None


def sources(root):
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root)
        dirs[:] = sorted(d for d in dirs if not (rel_top == "." and d in SKIP) and not d.startswith("."))
        for f in sorted(files):
            if SOURCE.search(f):
                yield os.path.normpath(os.path.join(rel_top, f)).replace(os.sep, "/")


def breaches(root, rules=RULES):
    """Each breach as a line of text: file, line, what it includes and why it may not."""
    found = []
    for source in sources(root):
        folder = folder_of(source, rules)
        if folder is None:
            found.append(f"{source}: its folder has no line in RULES of {os.path.basename(__file__)}; "
                         f"add one that says what it may include")
            continue
        allowed = [folder] + rules[folder]
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                name, quoted = match.group(2), match.group(1) == '"'
                target = resolve(root, source, name, quoted)
                if target is None:
                    # Found only through another include root: hidden from this check.
                    hidden = resolve(root, source, name, False, HIDDEN_ROOTS)
                    if hidden is not None:
                        found.append(f"{source}:{number}: names {hidden} as \"{name}\"; name it from the top of the tree")
                    continue
                if any(under(target, a) for a in allowed):
                    continue
                found.append(f"{source}:{number}: includes {target}, but {folder}/ may include only "
                             f"{', '.join(a + ('' if a.endswith('.h') else '/') for a in allowed)}")
    return found


def self_test():
    """The checker on small trees: a clean one passes, each deliberate breach is found."""
    clean = {
        "se_sdk2/se_records.h": "",
        "se_sdk2/semodule_base.h": '#include "se_sdk2/se_records.h"\n',
        "string_model/module.h": '#include "se_sdk2/semodule_base.h"\n#include <stdint.h>\n',
        "host/host.h": '#include "host/module_file.h"\n#include "se_sdk2/se_records.h"\n',
        "host/module_file.h": '#include "se_sdk2/se_records.h"\n',
        "tests/support/module_under_test.h": '#include "host/host.h"\n#include <gtest/gtest.h>\n',
        "tests/hostile/voice.h": '#include "tests/support/module_under_test.h"\n',
        "tests/hostile/a_test.cpp": '#include "voice.h"\n',
        "tests/string_model/model_fixture.h": '#include "string_model/module.h"\n',
        "tests/string_model/b_test.cpp": '#include "tests/string_model/model_fixture.h"\n',
        "lv2/plugin.cpp": '#include "lv2/ports.h"\n#include "instrument/voice.h"\n#include <lv2/core/lv2.h>\n',
        "lv2/ports.h": "",
        "instrument/voice.h": '#include "host/host.h"\n',
        "string_model/exports.h": '#include "se_sdk2/se_records.h"\n',
        "plugins/varlo/plugin.cpp": '#include "string_model/exports.h"\n#include "instrument/voice.h"\n#include <DistrhoPlugin.hpp>\n',
    }
    deliberate = {
        # file: (text, what the report must name)
        "host/breach.cpp": ('#include "string_model/module.h"\n', "host/breach.cpp:1: includes string_model/module.h"),
        "host/kit.cpp": ('#include "se_sdk2/semodule_base.h"\n', "host/kit.cpp:1: includes se_sdk2/semodule_base.h"),
        "se_sdk2/up.cpp": ('\n#  include "host/host.h"\n', "se_sdk2/up.cpp:2: includes host/host.h"),
        "bench/sizes.cpp": ('#include "../string_model/module.h"\n', "bench/sizes.cpp:1: includes string_model/module.h"),
        "tests/hostile/positions_test.cpp": ('#include "tests/string_model/model_fixture.h"\n',
                                             "tests/hostile/positions_test.cpp:1: includes tests/string_model/model_fixture.h"),
        "instrument/deep.h": ('#include <string_model/module.h>\n', "instrument/deep.h:1: includes string_model/module.h"),
        "tests/lv2/inside.cpp": ('#include "instrument/voice.h"\n', "tests/lv2/inside.cpp:1: includes instrument/voice.h"),
        "plugins/varlo/inside.cpp": ('#include "string_model/module.h"\n', "plugins/varlo/inside.cpp:1: includes string_model/module.h"),
        "newfolder/x.cpp": ("", "newfolder/x.cpp: its folder has no line in RULES"),
        "tests/abi/short_name.cpp": ('#include "string_model/model_fixture.h"\n',
                                     "tests/abi/short_name.cpp:1: names tests/string_model/model_fixture.h"),
    }
    failures = []
    with tempfile.TemporaryDirectory() as root:
        def write(files):
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)

        write(clean)
        found = breaches(root)
        if found:
            failures.append("the clean tree has breaches:\n  " + "\n  ".join(found))
        write({path: text for path, (text, _) in deliberate.items()})
        found = breaches(root)
        for path, (_, expected) in deliberate.items():
            if not any(f.startswith(expected) for f in found):
                failures.append(f"not found: {expected}")
        if len(found) != len(deliberate):
            failures.append("expected one report for each deliberate breach, got:\n  " + "\n  ".join(found))
    if failures:
        print("include_rules self-test FAILED:\n" + "\n".join(failures))
        return 1
    print(f"include_rules self-test: the clean tree passes, all {len(deliberate)} deliberate breaches are found")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = breaches(argv[1])
    if found:
        print("includes that cross the layering:\n" + "\n".join(found))
        return 1
    print(f"every include of {sum(1 for _ in sources(argv[1]))} sources keeps to the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
