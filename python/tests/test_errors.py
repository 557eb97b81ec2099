"""Errors people can act on: a path that does not open is the OSError
subclass of the system's reason (and still a DioError), a file that is not a
dataset or a folder that holds no set says what it is, and the package's
sources say that they must be installed."""

import errno
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest

import qorv_dtio
import qorv_dtio.dask  # noqa: F401  (read_set below)

SOURCES = pathlib.Path(__file__).resolve().parents[1]  # python/ of the repository


def _paths(tmp_path):
    (tmp_path / "afile").write_bytes(b"x")
    return {
        "missing": (str(tmp_path / "missing.dio"), FileNotFoundError, errno.ENOENT),
        "a folder": (str(tmp_path), IsADirectoryError, errno.EISDIR),
        "beneath a file": (str(tmp_path / "afile" / "d.dio"), NotADirectoryError, errno.ENOTDIR),
    }


OPENERS = {
    "open": lambda p: qorv_dtio.open(p),
    "to_numpy": lambda p: qorv_dtio.to_numpy(p),
    "create": lambda p: qorv_dtio.create(p, 1, 1),
    "from_numpy": lambda p: qorv_dtio.from_numpy(p, np.zeros((2, 1)), np.zeros((2, 1))),
}


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("case", ["missing", "a folder", "beneath a file"])
def test_a_path_that_does_not_open_is_the_oserror_of_its_reason(tmp_path, opener, case):
    path, oserror, number = _paths(tmp_path)[case]
    if case == "a folder" and opener in ("open", "to_numpy"):
        return  # open() takes a folder as a set; to_numpy reads files (below)
    if case == "missing" and opener in ("create", "from_numpy"):
        path = str(tmp_path / "no" / "d.dio")  # the folder is missing
    with pytest.raises(oserror) as e:
        OPENERS[opener](path)
    assert isinstance(e.value, qorv_dtio.OpenError) and isinstance(e.value, qorv_dtio.DioError)
    assert e.value.errno == number and e.value.strerror == os.strerror(number)
    assert e.value.filename == path
    assert os.strerror(number) in str(e.value) and path in str(e.value)
    again = pickle.loads(pickle.dumps(e.value))
    assert (type(again), again.errno, again.filename, str(again)) == (type(e.value), number, path, str(e.value))


@pytest.mark.skipif(os.geteuid() == 0, reason="root opens every file")
def test_a_file_without_permission_is_a_permission_error(small_dataset):
    os.chmod(small_dataset.path, 0)
    try:
        with pytest.raises(PermissionError) as e:
            qorv_dtio.open(small_dataset.path)
        assert isinstance(e.value, qorv_dtio.OpenError) and e.value.errno == errno.EACCES
    finally:
        os.chmod(small_dataset.path, 0o644)


def test_a_file_that_is_not_a_dataset_says_so(tmp_path):
    csv = tmp_path / "data.csv"
    csv.write_text("a,b,label\n" + "1,2,x\n" * 20)
    ds = qorv_dtio.open(csv)  # it opens: its header shows what it is
    for use in (ds.setup, lambda: ds.read(0), lambda: qorv_dtio.to_numpy(csv)):
        with pytest.raises(qorv_dtio.ReadError, match="data.csv: not a dataset file"):
            use()
    short = tmp_path / "short.csv"
    short.write_text("a,b\n1,2\n")
    with pytest.raises(qorv_dtio.ReadError, match=r"short.csv: not a dataset file \(8 bytes, fewer than the 44"):
        qorv_dtio.open(short)


def test_a_dataset_cut_short_says_how_short(small_dataset):
    data = pathlib.Path(small_dataset.path).read_bytes()
    pathlib.Path(small_dataset.path).write_bytes(data[:-30])
    ds = qorv_dtio.open(small_dataset.path)
    with pytest.raises(qorv_dtio.ReadError, match=f"the file ends before its records \\({len(data) - 30} bytes"):
        ds.setup()


def test_a_folder_without_a_manifest_says_what_it_is(tmp_path):
    unfinished = tmp_path / "unfinished"
    unfinished.mkdir()
    qorv_dtio.from_numpy(unfinished / "part-00000-000.dio", np.zeros((3, 1)), np.zeros((3, 1)))
    empty = tmp_path / "empty"
    empty.mkdir()
    for folder, what in [(unfinished, "an unfinished set: no manifest.json beside its 1 shard file"),
                         (empty, "not a set: the folder holds no manifest.json")]:
        for reader in (qorv_dtio.open, qorv_dtio.open_set, qorv_dtio.dask.read_set):
            with pytest.raises(FileNotFoundError, match=what) as e:
                reader(folder)
            assert isinstance(e.value, qorv_dtio.OpenError)
            assert e.value.filename == str(folder / "manifest.json")
    with pytest.raises(FileNotFoundError) as e:
        qorv_dtio.open_set(tmp_path / "missing.dioset")
    assert e.value.filename == str(tmp_path / "missing.dioset")


def test_importing_the_sources_says_to_install_the_package():
    run = subprocess.run([sys.executable, "-c", "import qorv_dtio"], cwd=SOURCES, capture_output=True, text=True,
                         env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"}, timeout=60)
    assert run.returncode != 0
    assert "circular import" not in run.stderr
    assert "without its compiled module" in run.stderr and "pip install ./python" in run.stderr


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="FIFOs")
def test_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    fifo = tmp_path / "data.dio"
    os.mkfifo(fifo)
    for reader in (qorv_dtio.open, qorv_dtio.to_numpy):
        with pytest.raises(qorv_dtio.OpenError, match="a FIFO, not a regular file"):
            reader(fifo)
