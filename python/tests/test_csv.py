"""from_csv against the dtio tool: the same dataset and names file byte for
byte, the same notes, the same failure words; and the conversion of Python
option values.  The comparisons need the tool: env QORV_DTIO_TOOL."""

import _thread
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import qorv_dtio
from qorv_dtio import ImportFailed, from_csv

TOOL = os.environ.get("QORV_DTIO_TOOL")
needs_tool = pytest.mark.skipif(not TOOL, reason="QORV_DTIO_TOOL (the dtio binary) is not set")

PLAIN = "a,b,y\n1,2,0.5\n3,4.25,-1\n5,6e3,2\n"
LABELLED = "x1,x2,x3,kind\n1,2,3,cat\n4,5,6,dog\n7,8,9,cat\n1,1,1,ant\n"
LISTED = "a,b,set\n1,2,train\n3,4,validate\n5,6,test\n7,8,3\n9,10,TRAINING\n"
MANY = "a,b\n" + "".join(f"{i},{i * 0.5}\n" for i in range(37))

# (csv text, from_csv keywords, the same options on the command line)
CASES = {
    "names and a number": (PLAIN, dict(inputs=["a", "b"], outputs=3), ["--inputs", "a,b", "--outputs", "3"]),
    "command-line syntax": (LABELLED, dict(inputs="x1-x3", label="kind", classes="sorted", tag=-7),
                            ["--inputs", "x1-x3", "--label", "kind", "--classes", "sorted", "--tag", "-7"]),
    "numpy columns, split": (MANY, dict(inputs=np.arange(1, 2), outputs=[np.int64(2)], split=(70, 20, 10), seed=5),
                             ["--inputs", "1", "--outputs", "2", "--split", "70/20/10", "--seed", "5"]),
    "split as text": (MANY, dict(inputs="b", outputs="a", split="50/50"),
                      ["--inputs", "b", "--outputs", "a", "--split", "50/50"]),
    "list column": (LISTED, dict(inputs=[2, 1], outputs="a", list_column="set"),
                    ["--inputs", "2,1", "--outputs", "a", "--list-column", "set"]),
    "no header, semicolons": ("1;2;3\n4;5;6\n", dict(inputs=[1, 2], outputs=[3], header=False, delimiter=";"),
                              ["--inputs", "1,2", "--outputs", "3", "--no-header", "--delimiter", ";"]),
    "numeric header row": ("1,2\n3,4\n", dict(inputs=["1"], outputs=["2"], header=True),
                           ["--inputs", "1", "--outputs", "2", "--header"]),
    "tabs and quotes": ('"p q"\tr\n"1"\t"2"\n3\t4\n', dict(inputs="p q", outputs="r", delimiter="tab"),
                        ["--inputs", "p q", "--outputs", "r", "--delimiter", "tab"]),
    "one class allowed": ("a,k\n1,x\n2,x\n", dict(inputs="a", label=2, allow_one_class=True),
                          ["--inputs", "a", "--label", "2", "--allow-one-class"]),
    "classes in a given order": (LABELLED, dict(inputs="x1-x3", label="kind", classes=["dog", "cat", "ant", "bee"]),
                                 ["--inputs", "x1-x3", "--label", "kind", "--classes", "dog,cat,ant,bee"]),
    "replacing": (PLAIN, dict(inputs=[1], outputs=[2, 3], force=True),
                  ["--inputs", "1", "--outputs", "2,3", "--force"]),
}

# (csv text, from_csv keywords, the same on the command line, where, what begins with)
AB = ["--inputs", "a", "--outputs", "b"]
FAILURES = {
    "not a number": ("a,b\n1,2\n3,x\n", dict(inputs="a", outputs="b"), AB,
                     "in.csv:3", "column 2 (b): 'x' is not a number"),
    "short row": ("a,b\n1,2\n3\n", dict(inputs="a", outputs="b"), AB, "in.csv:3", "1 fields, the first row has 2"),
    "unknown column": (PLAIN, dict(inputs=["a", "zz"], outputs="y"), ["--inputs", "a,zz", "--outputs", "y"],
                       "in.csv", "--inputs: no column 'zz'"),
    "one class": ("a,k\n1,x\n2,x\n", dict(inputs="a", label="k"), ["--inputs", "a", "--label", "k"],
                  "in.csv", "column 2 (k) has one class only"),
    "out exists": (PLAIN, dict(inputs="a", outputs="b"), AB, "out.dio", "exists already"),
    "no data rows": ("a,b\n", dict(inputs="a", outputs="b"), AB, "in.csv", "no data rows"),
    "a label the classes lack": (LABELLED, dict(inputs="x1", label="kind", classes=("cat", "dog")),
                                 ["--inputs", "x1", "--label", "kind", "--classes", "cat,dog"],
                                 "in.csv:5", "column 4 (kind): class label 'ant' is not one of --classes"),
}


def run_both(tmp_path, monkeypatch, text, keywords, argv, existing=False, out="out.dio"):
    """from_csv in tmp_path/py, the tool in tmp_path/tool, both with the paths in.csv and out."""
    sides = {}
    for side in ("py", "tool"):
        d = tmp_path / side
        d.mkdir()
        (d / "in.csv").write_text(text)
        if existing:
            (d / out).write_bytes(b"old")
        sides[side] = d
    monkeypatch.chdir(sides["py"])
    try:
        result = from_csv("in.csv", out, **keywords)
    except ImportFailed as e:
        result = e
    tool = None
    if TOOL:
        tool = subprocess.run([TOOL, "import", "in.csv", out, *argv], cwd=sides["tool"],
                              capture_output=True, text=True)
    return result, tool, sides


def files(d):
    return {p.name: p.read_bytes() for p in sorted(d.iterdir())}


@pytest.mark.parametrize("case", CASES)
def test_the_same_files_and_notes_as_the_tool(tmp_path, monkeypatch, case):
    text, keywords, argv = CASES[case]
    report, tool, sides = run_both(tmp_path, monkeypatch, text, keywords, argv, existing=case == "replacing")
    assert isinstance(report, qorv_dtio.ImportReport), report
    assert set(files(sides["py"])) == {"in.csv", "out.dio", "out.dio.json"}
    assert report.names_file == "out.dio.json"
    if tool is None:
        pytest.skip("QORV_DTIO_TOOL is not set")
    assert tool.returncode == 0, tool.stderr
    assert files(sides["py"]) == files(sides["tool"])
    assert list(report.notes) == [line[len("dtio: "):] for line in tool.stderr.splitlines()]


def test_the_report_says_what_was_written(tmp_path):
    csv = tmp_path / "in.csv"
    csv.write_text(LABELLED)
    out = tmp_path / "d.dio"
    r = from_csv(csv, out, inputs=[1, 2, 3], label="kind")
    assert (r.n_in, r.n_out, r.records, r.lists) == (3, 3, 4, (4, 0, 0))
    assert r.classes == ("cat", "dog", "ant")
    assert r.names_file == str(tmp_path / "d.dio.json")
    assert r.notes[-1] == f"wrote {out}: 4 records, 3 inputs, 3 outputs, lists 4/0/0"
    r = from_csv(csv, tmp_path / "e.dio", inputs="x1", outputs="x2-x3")
    assert r.classes is None and (r.n_in, r.n_out) == (1, 2)


def test_classes_in_a_given_order_take_labels_as_they_are(tmp_path):
    csv = tmp_path / "in.csv"
    csv.write_text('x,k\n1,"a,""b"""\n2, c\n3,"a,""b"""\n')
    r = from_csv(csv, tmp_path / "d.dio", inputs="x", label="k", classes=["c", 'a,"b"', "d"])
    assert r.classes == ("c", 'a,"b"', "d") and r.n_out == 3
    assert "class 'd' of --classes is in no row" in r.notes[1]
    np.testing.assert_array_equal(qorv_dtio.to_numpy(tmp_path / "d.dio")[1], [[0, 1, 0], [1, 0, 0], [0, 1, 0]])
    # A list of one label is a list, never an order, also when it reads as one.
    csv.write_text("x,k\n1,sorted\n")
    r = from_csv(csv, tmp_path / "e.dio", inputs="x", label="k", classes=["sorted"], allow_one_class=True)
    assert r.classes == ("sorted",)


# (csv text, from_csv keywords, the same on the command line, shards expected)
SETS = {
    "split over shards": (MANY, dict(inputs="a", outputs="b", split=(70, 20, 10), seed=3, shard_size=200),
                          ["--inputs", "a", "--outputs", "b", "--split", "70/20/10", "--seed", "3",
                           "--shard-size", "200"], 3),  # 13 records of 12 bytes a shard
    "labels, a suffix, one shard": (LABELLED, dict(inputs="x1-x3", label="kind", shard_size="1K"),
                                    ["--inputs", "x1-x3", "--label", "kind", "--shard-size", "1K"], 1),
}


@pytest.mark.parametrize("case", SETS)
def test_a_set_holds_the_same_shards_and_manifest_as_the_tools(tmp_path, monkeypatch, case):
    text, keywords, argv, shards = SETS[case]
    report, tool, sides = run_both(tmp_path, monkeypatch, text, keywords, argv, out="out.dioset")
    assert isinstance(report, qorv_dtio.ImportReport), report
    written = files(sides["py"] / "out.dioset")
    parts = [f"part-{k:05d}.dio" for k in range(shards)]
    assert set(written) == {"manifest.json", "names.json", *parts}
    assert report.shards == shards and report.names_file == os.path.join("out.dioset", "names.json")
    assert sorted(p.name for p in sides["py"].iterdir()) == ["in.csv", "out.dioset"]  # no temporary left
    if tool is None:
        pytest.skip("QORV_DTIO_TOOL is not set")
    assert tool.returncode == 0, tool.stderr
    assert written == files(sides["tool"] / "out.dioset")
    assert list(report.notes) == [line[len("dtio: "):] for line in tool.stderr.splitlines()]


@pytest.mark.parametrize("case", FAILURES)
def test_the_same_failure_words_and_nothing_left(tmp_path, monkeypatch, case):
    text, keywords, argv, where, what = FAILURES[case]
    failure, tool, sides = run_both(tmp_path, monkeypatch, text, keywords, argv, existing=case == "out exists")
    assert isinstance(failure, ImportFailed), failure
    assert failure.where == where and failure.what.startswith(what), (failure.where, failure.what)
    left = set(files(sides["py"]))
    assert left == ({"in.csv", "out.dio"} if case == "out exists" else {"in.csv"})
    if tool is None:
        pytest.skip("QORV_DTIO_TOOL is not set")
    assert tool.returncode == 1
    assert tool.stderr.splitlines()[-1] == f"dtio: {failure.where}: {failure.what}"
    assert list(failure.notes) == [line[len("dtio: "):] for line in tool.stderr.splitlines()[:-1]]
    assert set(files(sides["tool"])) == left


@needs_tool
def test_a_missing_csv_fails_in_the_same_words(tmp_path):
    with pytest.raises(ImportFailed) as e:
        from_csv(tmp_path / "none.csv", tmp_path / "o.dio", inputs="a", outputs="b")
    tool = subprocess.run([TOOL, "import", str(tmp_path / "none.csv"), str(tmp_path / "o.dio"),
                           "--inputs", "a", "--outputs", "b"], capture_output=True, text=True)
    assert tool.stderr.strip() == f"dtio: {e.value.where}: {e.value.what}"
    assert list(tmp_path.iterdir()) == []


# Options that do not go together, or values the command refuses: ValueError
# in from_csv's own words, and a usage error (exit 2) of the tool.
USAGE = [
    (dict(inputs="a"), [], "give either outputs= or label="),
    (dict(outputs="a"), [], "inputs= is required"),
    (dict(inputs="a", outputs="b", label="c"), ["--label", "c"], "give either outputs= or label="),
    (dict(inputs="a", outputs="b", seed=3), ["--seed", "3"], "seed= goes with split="),
    (dict(inputs="a", outputs="b", split="50/40"), ["--split", "50/40"], "adds up to 90"),
    (dict(inputs="a", outputs="b", split=[100]), ["--split", "100"], "split= takes two or three"),
    (dict(inputs="a", outputs="b", split="70/15/15", list_column="c"), ["--split", "70/15/15", "--list-column", "c"],
     "give either list_column= or split="),
    (dict(inputs="a", outputs="b", delimiter="|"), ["--delimiter", "|"], "delimiter= takes"),
    (dict(inputs="a", outputs="b", classes="random"), ["--classes", "random"], "classes= goes with label="),
    (dict(inputs="a", label="b", classes="random"), ["--classes", "random"], "classes= takes sorted, first-seen or the"),
    (dict(inputs="a", label="b", classes=["x", " x"]), ["--classes", "x, x"], "classes= names 'x' twice"),
    (dict(inputs="a", outputs="b", allow_one_class=True), ["--allow-one-class"], "allow_one_class= goes with label="),
    (dict(inputs="a", outputs="b", tag=2**31), ["--tag", str(2**31)], "tag= takes a 32-bit integer"),
    (dict(inputs="a", outputs="b", split="50/50", seed=2**64), ["--split", "50/50", "--seed", str(2**64)],
     "seed= takes an integer"),
]


@pytest.mark.parametrize("keywords, extra, message", USAGE)
def test_usage_errors_are_value_errors_and_write_nothing(tmp_path, keywords, extra, message):
    csv = tmp_path / "in.csv"
    csv.write_text(PLAIN)
    with pytest.raises(ValueError, match=message) as e:
        from_csv(csv, tmp_path / "o.dio", **keywords)
    assert not isinstance(e.value, ImportFailed)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]
    if TOOL:
        argv = [a for k in ("inputs", "outputs", "label") if k in keywords for a in ("--" + k, keywords[k])]
        tool = subprocess.run([TOOL, "import", str(csv), str(tmp_path / "o.dio"), *argv, *extra],
                              capture_output=True, text=True)
        assert tool.returncode == 2, tool.stderr


@pytest.mark.parametrize("keywords, error", [
    (dict(inputs=True, outputs="b"), TypeError),
    (dict(inputs=[1.5], outputs="b"), TypeError),
    (dict(inputs=b"a", outputs="b"), TypeError),
    (dict(inputs=[], outputs="b"), ValueError),
    (dict(inputs=[0], outputs="b"), ValueError),
    (dict(inputs=["a,b"], outputs="c"), ValueError),
    (dict(inputs=[""], outputs="c"), ValueError),
    (dict(inputs="a", label=[1, 2]), TypeError),
    (dict(inputs="a", outputs=object()), TypeError),
    (dict(inputs="a", outputs="b", header="yes"), TypeError),
    (dict(inputs="a", outputs="b", force=1), TypeError),
    (dict(inputs="a", outputs="b", split="50/50", seed="3"), TypeError),
    (dict(inputs="a", outputs="b", split=5), TypeError),
    (dict(inputs="a", outputs="b", split=(50.0, 50)), TypeError),
    (dict(inputs="a", outputs="b", delimiter=b","), TypeError),
    (dict(inputs="a", outputs="b", tag=1.0), TypeError),
    (dict(inputs="a", outputs="b", header_row=True), TypeError),
    (dict(inputs="a\0b", outputs="c"), ValueError),
    (dict(inputs="a", label="b", classes=[1, 2]), TypeError),
    (dict(inputs="a", label="b", classes=b"a,b"), TypeError),
    (dict(inputs="a", label="b", classes=3), TypeError),
    (dict(inputs="a", label="b", classes=[]), ValueError),
    (dict(inputs="a", outputs="b", shard_size=1.5), TypeError),
    (dict(inputs="a", outputs="b", shard_size=0), ValueError),
    (dict(inputs="a", outputs="b", shard_size="1T"), ValueError),
    (dict(inputs="a", outputs="b", shard_size=40), ValueError),  # not one record
])
def test_option_values_are_checked_before_the_import(tmp_path, keywords, error):
    csv = tmp_path / "in.csv"
    csv.write_text(PLAIN)
    with pytest.raises(error):
        from_csv(csv, tmp_path / "o.dio", **keywords)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


@pytest.mark.parametrize("csv, out, error", [
    ("-", "o.dio", ValueError),  # standard input is the tool's alone
    (3, "o.dio", TypeError),
    ("in\0.csv", "o.dio", ValueError),
    ("in.csv", None, TypeError),
])
def test_paths_are_checked(tmp_path, monkeypatch, csv, out, error):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in.csv").write_text(PLAIN)
    with pytest.raises(error):
        from_csv(csv, out, inputs="a", outputs="b")


@pytest.mark.parametrize("options, error", [
    ([("no-such", "1")], ValueError),
    ([("inputs", None)], ValueError),
    ([("force", "yes")], ValueError),
    ([("inputs", 3)], TypeError),
    ([("inputs", "a\0")], ValueError),
    ([3], TypeError),
])
def test_the_compiled_entry_refuses_what_the_command_line_cannot_say(tmp_path, options, error):
    with pytest.raises(error):
        qorv_dtio._core.import_csv(str(tmp_path / "in.csv"), str(tmp_path / "o.dio"), options)


def test_an_interrupt_stops_the_import_and_removes_its_temporary_files(tmp_path):
    csv = tmp_path / "big.csv"
    csv.write_bytes(b"a,b\n" + b"1.5,2\n" * 3_000_000)
    out = tmp_path / "big.dio"

    def interrupt_when_writing():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if any(p.name.startswith("big.dio.tmp") for p in tmp_path.iterdir()):
                _thread.interrupt_main()
                return
            time.sleep(0.0005)

    watcher = threading.Thread(target=interrupt_when_writing)
    watcher.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            from_csv(csv, out, inputs="a", outputs="b")
    finally:
        watcher.join()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.csv"]


def test_the_program_keeps_its_own_signal_handlers(tmp_path):
    # The tool's clean-up handler would end the process on SIGTERM/SIGHUP after
    # an import; the program's own handlers must still be the ones called.
    (tmp_path / "in.csv").write_text(PLAIN)
    script = (
        "import os, signal, sys, qorv_dtio\n"
        "caught = []\n"
        "for s in (signal.SIGTERM, signal.SIGHUP):\n"
        "    signal.signal(s, lambda n, f: caught.append(n))\n"
        "qorv_dtio.from_csv('in.csv', 'out.dio', inputs='a', outputs='b')\n"
        "for s in (signal.SIGTERM, signal.SIGHUP):\n"
        "    os.kill(os.getpid(), s)\n"
        "print(len(caught))\n"
    )
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                         env=dict(os.environ), timeout=60)
    assert (run.returncode, run.stdout.strip()) == (0, "2"), run.stderr
