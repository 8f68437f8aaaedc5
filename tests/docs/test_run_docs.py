"""The docs runner catches what it must: a console line that differs, a
failing sh or python block, a block never closed; and "..." takes any run of
lines, none included."""

import pathlib
import textwrap

import pytest

import run_docs

FENCE = "```"


def page(tmp_path, text):
    path = tmp_path / "page.md"
    path.write_text(textwrap.dedent(text).replace("~~~", FENCE), encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("body, failures", [
    ("~~~console\n$ echo one; echo two\none\ntwo\n~~~\n", 0),
    ("~~~console\n$ echo one; echo two\none\nthree\n~~~\n", 1),
    ("~~~console\n$ echo one; echo two; echo three\none\n...\nthree\n~~~\n", 0),
    ("~~~console\n$ echo one; echo three\none\n...\nthree\n~~~\n", 0),
    ("~~~console\n$ echo one >&2; exit 2\none\n~~~\n", 0),
    ("~~~console\n$ echo a \\\n  b\na b\n~~~\n", 0),
    ("~~~sh\ntrue\nfalse\n~~~\n", 1),
    ("~~~sh\nfalse | true\n~~~\n", 1),
    ("~~~python\nassert 1 + 1 == 3\n~~~\n", 1),
    ("~~~sh\necho kept > f\n~~~\n~~~console\n$ cat f\nkept\n~~~\n", 0),
    ("~~~text\nnot run\n~~~\n", 0),
    # Syntax-only blocks parse but never run: a failing command passes, a
    # script that does not parse fails.
    ("~~~sh syntax\nfalse\naws s3 ls s3://bucket/\n~~~\n", 0),
    ("~~~sh syntax\nif true; then\n~~~\n", 1),
    ("~~~python syntax\nimport no_such_module\n~~~\n", 0),
    ("~~~python syntax\ndef f(:\n~~~\n", 1),
    ("~~~sh syntax\ntouch ran\n~~~\n~~~sh\ntest ! -e ran\n~~~\n", 0),
])
def test_cases(tmp_path, body, failures):
    assert len(run_docs.run_page(page(tmp_path, body))) == failures


def test_unclosed_block_is_refused(tmp_path):
    with pytest.raises(ValueError):
        run_docs.run_page(page(tmp_path, "~~~sh\ntrue\n"))


@pytest.mark.parametrize("fence", ["~~~sh syntaxx", "~~~console syntax", "~~~sh run"])
def test_unknown_marks_are_refused(tmp_path, fence):
    with pytest.raises(ValueError):
        run_docs.run_page(page(tmp_path, fence + "\ntrue\n~~~\n"))


def test_links_must_name_files_that_exist(tmp_path):
    (tmp_path / "other.md").write_text("# other\n", encoding="utf-8")
    good = page(tmp_path, "[o](other.md) [p](other.md#part) [w](https://example.org/x.md) [a](#here)\n")
    assert run_docs.run_page(good) == []
    bad = page(tmp_path, "[gone](gone.md)\n~~~text\n[in a block](not-checked.md)\n~~~\n")
    failures = run_docs.run_page(bad)
    assert len(failures) == 1 and "gone.md" in failures[0]


def test_pages_run_in_their_own_directories(tmp_path):
    first = page(tmp_path, "~~~sh\ntouch left-behind\n~~~\n")
    assert run_docs.run_page(first) == []
    second = tmp_path / "second.md"
    second.write_text(f"{FENCE}sh\ntest ! -e left-behind\n{FENCE}\n", encoding="utf-8")
    assert run_docs.run_page(str(second)) == []
