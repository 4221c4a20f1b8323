#!/usr/bin/env python3
"""Mutation testing of our own: does a small, plausible fault in the code make a suite fail?

  tools/mutants/mutants.py [--jobs N] [--timeout S] [--list FILE] [FOLDER...]
  (or ./run mutants [FOLDER...])

Each line of the list (tools/mutants/mutants.tsv, tab-separated) is one fault: the file,
a text that must occur in it exactly once, its replacement, and why it is a fault a test
should see. A "why" that starts with "same output:" marks a fault that cannot change any
output (it says why); such faults are counted apart, and the target is over the others.
In the texts, \\t, \\n and \\\\ stand for a tab, a new line and a backslash.

The faults are made in scratch copies of the tree under build/mutants/ (never in the
working tree), one at a time per copy; each copy builds its x64 tree incrementally and
runs its suites with ctest (every x64 suite but the Ardour takes, which need real time).
A fault is killed when a suite fails (or runs past its time), survives when every suite
passes, and is reported apart when it does not build. A text that no longer occurs
exactly once is reported as stale. FOLDERs (instrument, string_model, ...) choose the
faults by the start of their file's path; none: every fault.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAME_OUTPUT = "same output:"


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"t": "\t", "n": "\n", "\\": "\\"}.get(text[i + 1], "\\" + text[i + 1]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


class Mutant:
    def __init__(self, line, file, pattern, replacement, why):
        self.line, self.file, self.why = line, file, why
        self.pattern, self.replacement = unescape(pattern), unescape(replacement)
        self.folder = file.split("/", 1)[0]
        self.same_output = why.lower().startswith(SAME_OUTPUT)
        self.result = None  # killed, survived, stale, unbuilt
        self.detail = ""

    def name(self):
        return "%s:%d" % (self.file, self.line)


def read_list(path):
    mutants = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            text = raw.rstrip("\n")
            if not text.strip() or text.lstrip().startswith("#"):
                continue
            fields = text.split("\t")
            if len(fields) != 4 or not all(fields[i] for i in (0, 1, 3)):
                sys.exit("mutants: %s:%d: want FILE, PATTERN, REPLACEMENT, WHY separated by tabs" % (path, number))
            mutants.append(Mutant(number, *fields))
    return mutants


def tree_files():
    out = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT, check=True,
                         capture_output=True).stdout
    return [f for f in out.decode().split("\0") if f and os.path.isfile(os.path.join(ROOT, f))]


def sync_copy(copy, files):
    """The copy holds the working tree's files. Unchanged ones keep their times (and so their
    builds); a changed one is written now: its own older time could be earlier than an object
    built from what the copy held before, and the build would keep that object."""
    for f in files:
        src, dst = os.path.join(ROOT, f), os.path.join(copy, f)
        with open(src, "rb") as a:
            data = a.read()
        if os.path.exists(dst):
            with open(dst, "rb") as b:
                if b.read() == data:
                    continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(src, dst)
        shutil.copymode(src, dst)


def run(command, cwd, timeout, log):
    try:
        p = subprocess.run(command, cwd=cwd, timeout=timeout, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        with open(log, "wb") as f:
            f.write(p.stdout)
        return p.returncode
    except subprocess.TimeoutExpired as e:
        with open(log, "wb") as f:
            f.write(e.stdout or b"")
        return None


class Copy:
    def __init__(self, index, args):
        self.dir = os.path.join(ROOT, "build", "mutants", "tree-%d" % index)
        self.build = os.path.join(self.dir, "build", "x64")
        self.args = args

    def prepare(self, files):
        sync_copy(self.dir, files)
        if run(["cmake", "--preset", "x64"], self.dir, 600, os.path.join(self.dir, "configure.log")) != 0:
            sys.exit("mutants: %s does not configure (see configure.log there)" % self.dir)

    def build_tree(self, log):
        return run(["cmake", "--build", self.build, "-j", str(self.args.build_jobs)], self.dir, 1800, log)

    def test(self, log, stop_on_failure=True):
        command = ["ctest", "--test-dir", self.build, "-j", str(self.args.build_jobs), "--timeout",
                   str(self.args.timeout), "-E", self.args.exclude]
        if stop_on_failure:
            command.append("--stop-on-failure")
        return run(command, self.dir, self.args.timeout * 4, log)

    def try_mutant(self, m):
        path = os.path.join(self.dir, m.file)
        with open(path, encoding="utf-8") as f:
            original = f.read()
        logs = os.path.join(self.dir, "logs")
        os.makedirs(logs, exist_ok=True)
        log = os.path.join(logs, "%s-%d" % (m.file.replace("/", "_"), m.line))
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original.replace(m.pattern, m.replacement, 1))
            if self.build_tree(log + ".build.log") != 0:
                m.result, m.detail = "unbuilt", log + ".build.log"
                return
            status = self.test(log + ".test.log")
            if status == 0:
                m.result = "survived"
            else:
                m.result = "killed"
                m.detail = "timed out" if status is None else failed_tests(log + ".test.log")
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)


def failed_tests(log):
    names = []
    with open(log, errors="replace") as f:
        for line in f:
            found = re.search(r"Test +#\d+: (\S+) .*\*\*\*(Failed|Timeout|Exception)", line)
            if found:
                names.append(found.group(1))
    return ", ".join(names[:3]) if names else "see " + log


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("folders", nargs="*", help="instrument, string_model, ... (default: every fault)")
    parser.add_argument("--list", default=os.path.join(ROOT, "tools", "mutants", "mutants.tsv"))
    parser.add_argument("--jobs", type=int, default=6, help="jobs in all (at most; default 6)")
    parser.add_argument("--timeout", type=int, default=120, help="seconds for one test (default 120)")
    parser.add_argument("--exclude", default=r"^daw\.", help="ctest -E regex of tests left out (the Ardour takes)")
    parser.add_argument("--check", action="store_true", help="only check that every pattern occurs once")
    args = parser.parse_args()
    copies = max(1, min(3, args.jobs // 2))
    args.build_jobs = max(1, args.jobs // copies)

    mutants = read_list(args.list)
    if args.folders:
        folders = [f.rstrip("/") for f in args.folders]
        mutants = [m for m in mutants if m.folder in folders]
        if not mutants:
            sys.exit("mutants: no fault in the list for %s" % " ".join(folders))

    # Stale first, on the working tree itself: nothing is built for them.
    live = []
    for m in mutants:
        path = os.path.join(ROOT, m.file)
        count = open(path, encoding="utf-8").read().count(m.pattern) if os.path.isfile(path) else 0
        if count == 1:
            live.append(m)
        else:
            m.result = "stale"
            m.detail = "no such file" if not os.path.isfile(path) else "the pattern occurs %d times" % count

    if args.check:
        for m in mutants:
            if m.result == "stale":
                print("stale: %s: %s (%s)" % (m.name(), m.why, m.detail))
        print("mutants: %d faults, %d stale" % (len(mutants), len(mutants) - len(live)))
        return 1 if len(live) < len(mutants) else 0

    files = tree_files()
    workers = [Copy(i, args) for i in range(min(copies, max(1, len(live))))]
    print("mutants: %d faults (%d stale), in %d copies under build/mutants/, %d build jobs each" %
          (len(mutants), len(mutants) - len(live), len(workers), args.build_jobs), flush=True)
    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(lambda w: w.prepare(files), workers))
        built = list(pool.map(lambda w: w.build_tree(os.path.join(w.dir, "baseline.build.log")), workers))
    for w, status in zip(workers, built):
        if status != 0:
            sys.exit("mutants: the unchanged tree does not build in %s (see baseline.build.log)" % w.dir)
    if workers[0].test(os.path.join(workers[0].dir, "baseline.test.log"), stop_on_failure=False) != 0:
        sys.exit("mutants: the unchanged tree fails its suites: see %s" % os.path.join(workers[0].dir, "baseline.test.log"))

    queue = list(live)
    lock = threading.Lock()
    started = time.time()

    def work(w):
        while True:
            with lock:
                if not queue:
                    return
                m = queue.pop(0)
            w.try_mutant(m)
            with lock:
                print("%-9s %-40s %s%s" % (m.result, m.name(), m.why[:70], (" [" + m.detail + "]") if m.detail else ""),
                      flush=True)

    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(work, workers))

    print("\nmutants: %.0f s" % (time.time() - started))
    worst = 0
    for folder in sorted({m.folder for m in mutants}):
        ms = [m for m in mutants if m.folder == folder]
        count = lambda result, same: sum(1 for m in ms if m.result == result and m.same_output == same)
        killed, survived = count("killed", False), count("survived", False)
        judged = killed + survived
        share = 100.0 * killed / judged if judged else 100.0
        print("%s: %d of %d faults that can change an output killed (%.1f%%), %d survived; "
              "same-output faults: %d killed, %d survived; %d stale, %d did not build" %
              (folder, killed, judged, share, survived, count("killed", True), count("survived", True),
               sum(1 for m in ms if m.result == "stale"), sum(1 for m in ms if m.result == "unbuilt")))
        for m in ms:
            if m.result == "survived":
                print("  survived: %s: %s" % (m.name(), m.why))
        for m in ms:
            if m.result in ("stale", "unbuilt"):
                print("  %s: %s: %s (%s)" % (m.result, m.name(), m.why, m.detail))
        if any(m.result == "stale" for m in ms):
            worst = 1
    return worst


if __name__ == "__main__":
    sys.exit(main())
