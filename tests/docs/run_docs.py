"""Runs every example of the pages in docs/, so that what the docs show is
what the build does.

A page's fenced blocks are its examples, run in the order they stand in one
fresh scratch directory for the page:

  ```console   lines "$ COMMAND" (a line ending in a backslash goes on with
               the next), each followed by its expected output: standard
               output and standard error together, as a terminal shows them.
               A line "..." stands for any number of lines. The status is
               not checked: a console block may show a refusal.
  ```sh        a shell script (bash -e -o pipefail) that must exit 0
  ```python    a script run by this interpreter that must exit 0
  ```sh syntax, ```python syntax
               an example that needs what a test cannot have (a remote
               bucket, a cluster of machines, a build of its own): only
               checked to parse (bash -n; compile()), never run

A fence may name a kind and then one mark ("syntax"); any other mark is an
error, so that a misspelt mark never silently skips an example.

Other blocks (text, csv, ...) are shown output, not examples. Every link of
a page to a file of the repository ([text](other.md), [text](../x.md#part))
must name a file that exists, so that moving a page never leaves a link
behind. Commands find
the tool and the project's writers on PATH, the Python package on
PYTHONPATH and the GDAL plugin on GDAL_DRIVER_PATH; the caller sets them.

Usage: run_docs.py PAGE.md...   (exit 1 with every mismatch on stderr)
"""

import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\w*)(?:[ \t]+(\S+))?\s*$")
RUN_KINDS = ("console", "sh", "python")
SYNTAX_MARK = "syntax"
TIMEOUT_SECONDS = 300


def blocks_of(path):
    """The page's fenced blocks: (kind, first line number, lines), a kind
    marked syntax-only as "sh syntax" or "python syntax"."""
    blocks = []
    kind, start, lines = None, 0, []
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page.read().splitlines(), 1):
            fence = FENCE.match(line)
            if kind is None:
                if fence:
                    kind, start, lines = fence.group(1), number + 1, []
                    mark = fence.group(2)
                    if mark is not None:
                        if mark != SYNTAX_MARK or kind not in ("sh", "python"):
                            raise ValueError(f"{path}:{number}: unknown block mark '{kind} {mark}'"
                                             " (only 'sh syntax' and 'python syntax')")
                        kind = f"{kind} {mark}"
            elif line.startswith("```"):
                blocks.append((kind, start, lines))
                kind = None
            else:
                lines.append(line)
    if kind is not None:
        raise ValueError(f"{path}:{start - 1}: a block is never closed")
    return blocks


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def broken_links(path):
    """Links of the page, outside its blocks, to files that do not exist."""
    broken = []
    in_block = False
    base = os.path.dirname(os.path.abspath(path))
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page.read().splitlines(), 1):
            if line.startswith("```"):
                in_block = not in_block
                continue
            if in_block:
                continue
            for target in LINK.findall(line):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                    continue
                if not os.path.exists(os.path.join(base, target.split("#", 1)[0])):
                    broken.append(f"{path}:{number}: the link to '{target}' names no file")
    return broken


def console_steps(start, lines):
    """The commands of a console block with their expected output lines."""
    steps = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.startswith("$ "):
            raise ValueError(f"line {start + i}: a console block's output comes after a '$ ' command")
        number = start + i
        command = line[2:]
        while command.endswith("\\") and i + 1 < len(lines):
            i += 1
            command = command + "\n" + lines[i]
        i += 1
        expected = []
        while i < len(lines) and not lines[i].startswith("$ "):
            expected.append(lines[i])
            i += 1
        steps.append((number, command, expected))
    return steps


def matches(expected, actual):
    """Whether actual lines fit expected ones, "..." taking any run of lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and expected[0] == actual[0] and matches(expected[1:], actual[1:])


def run(argv, cwd, stdin_text=None):
    return subprocess.run(argv, cwd=cwd, input=stdin_text, text=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=TIMEOUT_SECONDS, check=False)


def run_page(path):
    """Mismatches of one page, as texts naming the page and line."""
    failures = broken_links(path)
    with tempfile.TemporaryDirectory(prefix="mizorel-docs-") as scratch:
        for kind, start, lines in blocks_of(path):
            if kind not in RUN_KINDS and not kind.endswith(" " + SYNTAX_MARK):
                continue
            where = f"{path}:{start}"
            if kind == "sh syntax":
                done = run(["bash", "-n", "-c", "\n".join(lines) + "\n"], scratch)
                if done.returncode != 0:
                    failures.append(f"{where}: sh syntax block does not parse:\n{done.stdout}")
            elif kind == "python syntax":
                try:
                    compile("\n".join(lines) + "\n", where, "exec")
                except SyntaxError as error:
                    failures.append(f"{where}: python syntax block does not parse: {error}")
            elif kind == "sh":
                done = run(["bash", "-e", "-o", "pipefail", "-c", "\n".join(lines) + "\n"], scratch)
                if done.returncode != 0:
                    failures.append(f"{where}: sh block exited {done.returncode}:\n{done.stdout}")
            elif kind == "python":
                done = run([sys.executable, "-"], scratch, "\n".join(lines) + "\n")
                if done.returncode != 0:
                    failures.append(f"{where}: python block exited {done.returncode}:\n{done.stdout}")
            else:
                for number, command, expected in console_steps(start, lines):
                    done = run(["bash", "-o", "pipefail", "-c", command], scratch)
                    actual = [line.rstrip() for line in done.stdout.splitlines()]
                    if not matches([line.rstrip() for line in expected], actual):
                        failures.append(f"{path}:{number}: $ {command}\nexpected:\n" + "\n".join(expected) +
                                        "\ngot:\n" + "\n".join(actual))
    return failures


def main(pages):
    failures = []
    for page in pages:
        try:
            failures += run_page(page)
        except (ValueError, subprocess.TimeoutExpired) as error:
            failures.append(f"{page}: {error}")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(pages)} pages, {len(failures)} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
