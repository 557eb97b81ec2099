"""Writing datasets: create/Writer, from_numpy, to_numpy."""

import csv
import errno
import io
import os
import pathlib
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import qorv_dtio
from qorv_dtio import ClosedError, OpenError, ReadError, WriteError


def read_back(path, **kw):
    x, y, f = qorv_dtio.to_numpy(path, return_flags=True, **kw)
    return x, y, f


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32)


# ---- Round trips and the dtype rules ---------------------------------------

NAN_PAYLOADS = np.array([0x7FC00001, 0xFFBFFFFF, 0x7F800001, 0x80000000, 0x7F800000], dtype=np.uint32)


@pytest.mark.parametrize("inputs, shown_as, expected_words", [
    # float32, int32 and uint32 go in bit for bit, NaN payloads and extremes too
    (NAN_PAYLOADS.view(np.float32), np.float32, NAN_PAYLOADS),
    (np.array([-2**31, -1, 0, 2**31 - 1, 7], np.int32), np.int32,
     np.array([-2**31, -1, 0, 2**31 - 1, 7], np.int32).view(np.uint32)),
    (np.array([0, 1, 2**31, 2**32 - 1, 5], np.uint32), np.uint32, np.array([0, 1, 2**31, 2**32 - 1, 5], np.uint32)),
    # other floats become float32, other integers int32
    (np.array([0.1, -2.5, 1e30, np.inf, -0.0]), np.float32, np.array([0.1, -2.5, 1e30, np.inf, -0.0], np.float32)),
    (np.array([1, 2, 3, 4, 5], np.float16), np.float32, np.arange(1, 6, dtype=np.float32)),
    (np.array([-2**31, 2**31 - 1, 0, 1, -1], np.int64), np.int32, np.array([-2**31, 2**31 - 1, 0, 1, -1], np.int32)),
    (np.array([0, 255, 1, 2, 3], np.uint8), np.int32, np.array([0, 255, 1, 2, 3], np.int32)),
    ([0.5, 1.5, 2.5, 3.5, 4.5], np.float32, np.array([0.5, 1.5, 2.5, 3.5, 4.5], np.float32)),
    ([1, 2, 3, 4, 5], np.int32, np.arange(1, 6, dtype=np.int32)),  # Python ints are integers: int32 words
    (np.array([0, 1, 2**31, 2**32 - 1, 5], ">u4"), np.uint32, np.array([0, 1, 2**31, 2**32 - 1, 5], np.uint32)),
    (NAN_PAYLOADS.view(np.float32).astype(">f4"), np.float32, NAN_PAYLOADS),
], ids=["f32-nan", "i32", "u32", "f64", "f16", "i64", "u8", "list-float", "list-int", "u32-big-endian",
        "f32-big-endian"])
def test_inputs_dtype_rules(tmp_path, inputs, shown_as, expected_words):
    path = tmp_path / "d.dio"
    outputs = NAN_PAYLOADS.view(np.float32).reshape(5, 1)
    with qorv_dtio.create(path, 1, 1) as w:
        assert w.append(np.reshape(inputs, (5, 1)), outputs, allow_nonfinite_outputs=True) == 0
    x, y, f = read_back(path, input_dtype=shown_as)
    assert x.dtype == shown_as and x.shape == (5, 1)
    assert np.array_equal(bits(x).ravel(), bits(np.asarray(expected_words)))
    assert np.array_equal(bits(y).ravel(), NAN_PAYLOADS)  # float32 outputs bit for bit
    assert np.array_equal(f, [1] * 5)


@pytest.mark.parametrize("inputs, outputs, error", [
    (np.array([[1e39]]), [[0.0]], ValueError),             # past the float32 range
    (np.array([[2**31]], np.int64), [[0.0]], ValueError),  # past int32
    (np.array([[-2**31 - 1]], np.int64), [[0.0]], ValueError),
    (np.array([[2**63]], np.uint64), [[0.0]], ValueError),
    ([[0.0]], np.array([[2**24 + 1]], np.int64), ValueError),  # float32 cannot hold it exactly
    ([[0.0]], np.array([[-1e300]]), ValueError),
    (np.array([[True]]), [[0.0]], TypeError),              # bool inputs: int or float words?
    (np.array([["a"]]), [[0.0]], TypeError),
    (np.array([[1 + 2j]]), [[0.0]], TypeError),
    ([[None]], [[0.0]], TypeError),
    ([[0.0, 1.0]], [[0.0]], ValueError),                   # 2 inputs for a 1-input dataset
    ([[0.0]], [[0.0, 1.0]], ValueError),
    (np.zeros((1, 1, 1)), [[0.0]], ValueError),
    ([[0.0], [1.0]], [[0.0]], ValueError),                 # 2 records of inputs, 1 of outputs
    ([[0.0], [1.0, 2.0]], [[0.0], [0.0]], ValueError),     # ragged
])
def test_conversion_errors_write_nothing(tmp_path, inputs, outputs, error):
    path = tmp_path / "d.dio"
    with qorv_dtio.create(path, 1, 1) as w:
        with pytest.raises(error):
            w.append(inputs, outputs)
        assert len(w) == 0


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("x, y, kw, match", [
    ([[0.0], [1.0], [2.0]], [[0.0, 1.0], [1.0, NAN], [0.0, 1.0]], {}, r"outputs hold nan at record 1, column 1"),
    ([[0.0], [1.0], [2.0]], [[0.0, 1.0], [1.0, 0.0], [-INF, 1.0]], {}, r"outputs hold -inf at record 2, column 0"),
    (np.array([[0.0], [1.0], [INF]]), np.zeros((3, 2)), {"allow_nonfinite_inputs": False},
     r"inputs hold inf at record 2, column 0; pass allow_nonfinite_inputs=True"),
    ([[0.0], [1.0], [2.0]], np.array([[0.0, 1.0]] * 2 + [[1e39, 0.0]]), {}, "beyond the float32 range"),
])
def test_non_finite_values_are_refused_unless_allowed(tmp_path, x, y, kw, match):
    # A NaN output spoils the set-up's means and weights and a loss without
    # a word, so every writer refuses it unless asked; inputs (missing
    # values) are stored unless asked otherwise.  Nothing is written.
    path = tmp_path / "d.dio"
    with qorv_dtio.create(path, 1, 2) as w:
        with pytest.raises(ValueError, match=match):
            w.append(x, y, **kw)
        assert len(w) == 0
        w.append([[0.0]], [[1.0, 0.0]])
        with pytest.raises(ValueError, match=match):
            w.overwrite(0, x[:3], y[:3], **kw)
    with pytest.raises(ValueError, match=match):
        qorv_dtio.from_numpy(tmp_path / "n.dio", x, y, **kw)
    assert not (tmp_path / "n.dio").exists()


def test_non_finite_values_when_allowed_and_named_columns(tmp_path):
    x = np.array([[NAN, 1.0], [2.0, INF]], np.float32)
    y = np.array([[NAN], [INF]], np.float32)
    qorv_dtio.from_numpy(tmp_path / "a.dio", x, y, allow_nonfinite_outputs=True)
    got_x, got_y = qorv_dtio.to_numpy(tmp_path / "a.dio")
    assert np.array_equal(got_x, x, equal_nan=True) and np.array_equal(got_y, y, equal_nan=True)
    with qorv_dtio.open(tmp_path / "a.dio") as ds:  # what set-up makes of it: a NaN mean, weight 1
        found = ds.setup(mode="memory")
        assert np.isnan(found.means[0]) and found.weights[0] == 1 and not found.flags.probs
    with pytest.raises(ValueError, match=r"outputs hold nan at record 0, column 0 \('price'\)"):
        qorv_dtio.from_numpy(tmp_path / "b.dio", x, y, input_names=["a", "b"], output_names=["price"])
    # Integer inputs are finite whatever the option says.
    qorv_dtio.from_numpy(tmp_path / "c.dio", np.array([[1], [2]]), np.zeros((2, 1)), allow_nonfinite_inputs=False)


def test_output_conversions_that_fit(tmp_path):
    path = tmp_path / "d.dio"
    with qorv_dtio.create(path, 0, 4) as w:
        w.append(np.empty((2, 0)), np.array([[2**24, -2**30, 2**31, 3], [0, 1, 2, 5]], np.int64))
        w.append(np.empty((1, 0)), np.array([[True, False, True, False]]))
        w.append(np.empty((0,)), np.array([1e-50, 0.25, -3.0, 1.5]))  # 1-D: one record
    _, y, _ = read_back(path)
    assert y.tolist() == [[2**24, -2**30, 2**31, 3], [0, 1, 2, 5], [1, 0, 1, 0], [0.0, 0.25, -3.0, 1.5]]


def test_writer_ids_strides_and_one_record(tmp_path):
    path = tmp_path / "d.dio"
    X = np.arange(40, dtype=np.float32).reshape(10, 4)
    with qorv_dtio.create(path, 2, 1, tag=-7) as w:
        assert (w.n_in, w.n_out) == (2, 1)
        assert w.append(X[::2, 1:3], X[::2, :1]) == 0      # strided views
        assert w.append(X[1, :2], X[1, 3:]) == 5           # 1-D: one record
        assert w.append(np.empty((0, 2)), np.empty((0, 1))) == 6  # nothing
        assert len(w) == 6 and w.header.n_records == 6
    x, y, _ = read_back(path)
    assert np.array_equal(x, np.vstack([X[::2, 1:3], X[1, :2]]))
    assert np.array_equal(y, np.vstack([X[::2, :1], X[1, 3:]]))
    h = qorv_dtio._core.peek_header(os.fsencode(path))
    assert (h.tag, h.n_records, h.rec_words, h.n_set) == (-7, 6, 4, (6, 0, 0, 6))


# ---- Memberships ---------------------------------------------------------------

@pytest.mark.parametrize("kw, expected", [
    ({}, [1, 1, 1]),
    ({"lists": "test"}, [4, 4, 4]),
    ({"lists": 1}, [2, 2, 2]),
    ({"lists": np.int64(2)}, [4, 4, 4]),
    ({"lists": (0, "val")}, [3, 3, 3]),
    ({"lists": ()}, [0, 0, 0]),
    ({"lists": ["train", " VALID ", ()]}, [1, 2, 0]),
    ({"lists": ["Training", "validation", "testing"]}, [1, 2, 4]),
    ({"lists": [{0, 2}, [1], frozenset()]}, [5, 2, 0]),
    ({"lists": np.array([0, 1, 2])}, [1, 2, 4]),
    ({"lists": np.array(["test", "train", "validate"])}, [4, 1, 2]),
    ({"lists": range(3)}, [1, 2, 4]),
    ({"flags": 5}, [5, 5, 5]),
    ({"flags": [0, 0x10, 0x177]}, [0, 0x10, 0x177]),
    ({"flags": np.array([3, 6, 7], np.uint8)}, [3, 6, 7]),
])
def test_membership_forms(tmp_path, kw, expected):
    path = tmp_path / "d.dio"
    with qorv_dtio.create(path, 1, 0) as w:
        w.append(np.zeros((3, 1), np.float32), np.zeros((3, 0)), **kw)
        counts = [sum(1 for f in expected if f & (1 << k)) for k in range(3)]
        assert w.header.n_set == (*counts, counts[0] + counts[1])
    assert read_back(path)[2].tolist() == expected


@pytest.mark.parametrize("kw, error", [
    ({"lists": 0, "flags": 1}, TypeError),
    ({"lists": "bogus"}, ValueError),
    ({"lists": 3}, ValueError),
    ({"lists": -1}, ValueError),
    ({"lists": True}, TypeError),
    ({"lists": [0, 1]}, ValueError),            # 2 entries for 3 records
    ({"lists": [0, 1, 1.5]}, TypeError),
    ({"lists": [((0,),), 0, 0]}, TypeError),    # nested sets
    ({"lists": np.array([0, 1, 5])}, ValueError),
    ({"lists": np.zeros((3, 1), int)}, ValueError),
    ({"lists": object()}, TypeError),
    ({"flags": 8}, ValueError),                 # a bit the library would drop
    ({"flags": 0x200}, ValueError),
    ({"flags": -1}, ValueError),
    ({"flags": 2**32}, ValueError),
    ({"flags": 1.0}, TypeError),
    ({"flags": True}, TypeError),
    ({"flags": [1, 2]}, ValueError),
])
def test_membership_errors(tmp_path, kw, error):
    with qorv_dtio.create(tmp_path / "d.dio", 1, 0) as w:
        with pytest.raises(error):
            w.append(np.zeros((3, 1), np.float32), np.zeros((3, 0)), **kw)
        assert len(w) == 0


# ---- overwrite, set_lists, header, close ------------------------------------

def test_overwrite_and_set_lists(tmp_path):
    path = tmp_path / "d.dio"
    with qorv_dtio.create(path, 2, 1) as w:
        w.append(np.zeros((5, 2)), np.zeros((5, 1)), lists=["train", "val", "test", (), (0, 1)])
        w.overwrite(-2, [[7.0, 8.0], [9.0, 10.0]], [[1.0], [2.0]], lists="val")  # records 3 and 4
        w.set_lists([0, -1], flags=[0x14, 0])
        w.set_lists(2, lists=("train", "test"))
        assert w.header.n_set == (1, 2, 2, 3)
        with pytest.raises(IndexError):
            w.overwrite(4, np.zeros((2, 2)), np.zeros((2, 1)))   # would reach past the end
        with pytest.raises(IndexError):
            w.overwrite(-6, np.zeros(2), np.zeros(1))
        with pytest.raises(IndexError):
            w.set_lists([1, 5], lists=0)
        with pytest.raises(TypeError):
            w.set_lists([1])                      # which lists?
        with pytest.raises(TypeError):
            w.set_lists([1.0], lists=0)
        assert len(w) == 5
    x, y, f = read_back(path)
    assert f.tolist() == [0x14, 2, 5, 2, 0]
    assert x.tolist() == [[0, 0], [0, 0], [0, 0], [7, 8], [9, 10]]  # set_lists wrote flag words only
    assert y.ravel().tolist() == [0, 0, 0, 1, 2]


def test_closed_writer_and_context_manager(tmp_path):
    path = tmp_path / "d.dio"
    with qorv_dtio.create(path, 1, 1) as w:
        w.append([1.0], [2.0])
    assert w.closed
    w.close()  # a second close does nothing
    for use in (lambda: w.append([1.0], [2.0]), lambda: w.overwrite(0, [1.0], [2.0]),
                lambda: w.set_lists(0, lists=0), lambda: w.header, lambda: len(w), lambda: w.__enter__()):
        with pytest.raises(ClosedError):
            use()
    assert "closed" in repr(w)
    with pytest.raises(KeyError):
        with qorv_dtio.create(path, 1, 1) as w2:
            w2.append([3.0], [4.0])
            raise KeyError("inside")
    assert w2.closed and qorv_dtio.to_numpy(path)[0].tolist() == [[3.0]]
    with pytest.raises(TypeError):
        qorv_dtio.Writer()


def _writer_fd(path):
    """The descriptor of this process that has path open."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == str(path):
                return int(fd)
        except OSError:
            pass
    raise AssertionError("no descriptor has " + str(path))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="uses /proc/self/fd")
def test_failed_close_raises(tmp_path):
    # A read-only descriptor put in place of the writer's makes the header
    # write-back at close fail.
    def sabotage(path):
        fd = _writer_fd(path)
        ro = os.open(os.devnull, os.O_RDONLY)
        os.dup2(ro, fd)
        os.close(ro)

    path = tmp_path / "d.dio"
    w = qorv_dtio.create(path, 1, 1)
    w.append([1.0], [2.0])
    sabotage(path)
    with pytest.raises(WriteError) as e:
        w.close()
    assert e.value.code == -132 and "closing" in str(e.value) and str(path) in str(e.value)
    assert w.closed
    w.close()

    with pytest.raises(WriteError):
        with qorv_dtio.create(path, 1, 1):
            sabotage(path)
    with pytest.raises(KeyError):  # the exception on its way wins over the failed close
        with qorv_dtio.create(path, 1, 1):
            sabotage(path)
            raise KeyError("inside")


WRITE_LIMIT_SCRIPT = r"""
import os, resource, signal, sys
import numpy as np, qorv_dtio
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
folder = sys.argv[1]
old = os.path.join(folder, "old.dio")
qorv_dtio.from_numpy(old, np.ones((3, 2)), np.ones((3, 1)))
before = open(old, "rb").read()
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
w = qorv_dtio.create(os.path.join(folder, "new.dio"), 10, 0)
try:
    w.append(np.zeros((200, 10), np.float32), np.zeros((200, 0)))
except qorv_dtio.WriteError as e:
    print("append", e.code, len(w), e)
    print("reason", e.errno, e.strerror, e.filename)
w.close()
try:
    qorv_dtio.from_numpy(old, np.zeros((200, 10), np.float32), np.zeros((200, 1)))
except qorv_dtio.WriteError as e:
    print("from_numpy", e.code, e.errno, os.strerror(e.errno) in str(e))
print("old intact", open(old, "rb").read() == before)
print("files", sorted(os.listdir(folder)))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_FSIZE")
def test_write_failures_keep_what_was_written(tmp_path):
    run = subprocess.run([sys.executable, "-c", WRITE_LIMIT_SCRIPT, str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    # (4096 - 44) // 44 records of 11 words fit under the limit
    assert lines[0].startswith("append -132 92 ") and "appending record 92" in lines[0]
    # The system's reason, as from_csv gives it: the file size limit.
    assert lines[0].endswith(": File too large")
    assert lines[1] == f"reason {errno.EFBIG} File too large {tmp_path / 'new.dio'}"
    assert lines[2:] == [f"from_numpy -132 {errno.EFBIG} True", "old intact True", "files ['new.dio', 'old.dio']"]
    assert qorv_dtio.to_numpy(tmp_path / "new.dio")[0].shape == (92, 10)


# ---- Continuing a dataset (append=True) -----------------------------------

def test_append_true_continues(make_dataset, tmp_path):
    d = make_dataset(n=4, flags=[1, 2, 4, 3])
    with qorv_dtio.create(d.path, 3, 2, tag=99, append=True) as w:
        assert len(w) == 4 and w.header.n_set == (2, 2, 1, 4)
        assert w.append(np.ones((2, 3)), np.zeros((2, 2)), lists="test") == 4
    x, y, f = read_back(d.path)
    assert np.array_equal(x[:4], d.X) and x[4:].tolist() == [[1, 1, 1]] * 2
    assert f.tolist() == [1, 2, 4, 3, 4, 4]
    assert qorv_dtio._core.peek_header(os.fsencode(d.path)).tag == 0  # the old header's tag stays
    missing = tmp_path / "new.dio"
    with qorv_dtio.create(missing, 3, 2, append=True) as w:  # a missing file is created
        w.append(np.ones(3), np.ones(2))
    assert len(qorv_dtio.to_numpy(missing)[0]) == 1


@pytest.mark.parametrize("shape", [(4, 2), (3, 1), (0, 0)])
def test_append_true_refuses_another_shape(small_dataset, shape):
    before = pathlib.Path(small_dataset.path).read_bytes()
    with pytest.raises(ValueError, match="holds records of 3 inputs and 2 outputs"):
        qorv_dtio.create(small_dataset.path, *shape, append=True)
    assert pathlib.Path(small_dataset.path).read_bytes() == before


@pytest.mark.parametrize("content", [b"x" * 10, b"not a dataset at all, but long enough for a header" * 2])
def test_append_true_refuses_other_files(tmp_path, content):
    path = tmp_path / "notes.txt"
    path.write_bytes(content)
    with pytest.raises(ValueError, match="not a dataset"):
        qorv_dtio.create(path, 1, 1, append=True)
    assert path.read_bytes() == content


@pytest.mark.parametrize("args, error", [
    ((1.0, 1), TypeError), ((True, 1), TypeError), ((-1, 1), ValueError), ((1, 2**29), ValueError),
    ((1, 1, 2**31), ValueError), ((1, 1, "t"), TypeError),
])
def test_create_argument_errors(tmp_path, args, error):
    with pytest.raises(error):
        qorv_dtio.create(tmp_path / "d.dio", *args)
    assert not (tmp_path / "d.dio").exists()


@pytest.mark.parametrize("path, error", [(b"a\0b.dio", ValueError), (3, TypeError), (None, TypeError)])
def test_bad_paths(path, error):
    with pytest.raises(error):
        qorv_dtio.create(path, 1, 1)
    with pytest.raises(error):
        qorv_dtio.to_numpy(path)


def test_create_in_missing_folder(tmp_path):
    with pytest.raises(OpenError, match="creating"):
        qorv_dtio.create(tmp_path / "no" / "d.dio", 1, 1)


# ---- from_numpy / to_numpy ---------------------------------------------------

def test_from_numpy_and_to_numpy_lists(tmp_path):
    X = np.arange(12, dtype=np.int32).reshape(6, 2)
    Y = np.arange(6, dtype=np.float64)       # 1-D: one output
    path = tmp_path / "d.dio"
    (tmp_path / "d.dio").write_bytes(b"old")
    h = qorv_dtio.from_numpy(path, X, Y, lists=["train", "val", "test", (0, 1), (), 0], tag=5)
    assert h == qorv_dtio._core.peek_header(os.fsencode(path))
    assert (h.n_in, h.n_out, h.n_records, h.n_set, h.tag, h.is_dataset) == (2, 1, 6, (3, 2, 1, 5), 5, True)
    assert "n_records=6" in repr(h)
    with pytest.raises(AttributeError):
        h.n_in = 3
    for k, rows in [(None, [0, 1, 2, 3, 4, 5]), (0, [0, 3, 5]), (1, [1, 3]), (2, [2]), (3, [0, 3, 5, 1, 3])]:
        x, y, f = qorv_dtio.to_numpy(path, k, input_dtype="int32", return_flags=True)
        assert x.tolist() == X[rows].tolist() and y.ravel().tolist() == Y[rows].tolist()
        assert f.tolist() == [[1, 2, 4, 3, 0, 1][r] for r in rows]
        assert x.flags.writeable  # copies
    # No temporary left; the names file records the int32 words.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.dio", "d.dio.json"]


@pytest.mark.parametrize("kw, error", [
    ({"list": 4}, ValueError), ({"list": -1}, ValueError), ({"list": True}, TypeError),
    ({"list": "0"}, TypeError), ({"input_dtype": "float64"}, ValueError), ({"input_dtype": "nonsense"}, TypeError),
])
def test_to_numpy_argument_errors(small_dataset, kw, error):
    with pytest.raises(error):
        qorv_dtio.to_numpy(small_dataset.path, **kw)


def test_to_numpy_untrusted_files(small_dataset, tmp_path):
    with pytest.raises(OpenError):
        qorv_dtio.to_numpy(tmp_path / "missing.dio")
    bad = tmp_path / "bad.dio"
    bad.write_bytes(b"\0" * 100)
    with pytest.raises(ReadError, match="not a dataset"):
        qorv_dtio.to_numpy(bad)
    data = pathlib.Path(small_dataset.path).read_bytes()
    bad.write_bytes(data[:-4])  # the last record cut short
    with pytest.raises(ReadError, match="record 11"):
        qorv_dtio.to_numpy(bad)
    huge = bytearray(data[:44])
    huge[8:12] = (2**31 - 1).to_bytes(4, "little")  # nRecs past what a file can hold
    bad.write_bytes(bytes(huge))
    with pytest.raises(ReadError, match="2\\^31"):
        qorv_dtio.to_numpy(bad)


def test_to_numpy_of_a_dataset(small_dataset):
    ds = qorv_dtio.open(small_dataset.path, input_dtype="uint32")
    x, y = qorv_dtio.to_numpy(ds, 1)  # shown as the dataset shows them
    assert x.dtype == np.uint32 and np.array_equal(x, small_dataset.X.view(np.uint32)[small_dataset.ids(1)])
    assert qorv_dtio.to_numpy(ds, input_dtype="float32")[0].dtype == np.float32
    ds.close()
    with pytest.raises(ClosedError):
        qorv_dtio.to_numpy(ds)
    with pytest.raises(TypeError):
        qorv_dtio.to_numpy(object())


def test_from_numpy_failure_leaves_old_file(small_dataset):
    before = pathlib.Path(small_dataset.path).read_bytes()
    with pytest.raises(ValueError):
        qorv_dtio.from_numpy(small_dataset.path, np.zeros((2, 3)), np.zeros((3, 2)))
    with pytest.raises(ValueError):
        qorv_dtio.from_numpy(small_dataset.path, np.zeros((2, 3)), np.zeros((2, 2)), lists="nope")
    assert pathlib.Path(small_dataset.path).read_bytes() == before
    assert len(os.listdir(os.path.dirname(small_dataset.path))) == 1


@settings(max_examples=60, deadline=None)
@given(st.integers(0, 20), st.integers(0, 5), st.integers(0, 4), st.data())
def test_round_trip_property(tmp_path_factory, n, n_in, n_out, data):
    words = st.integers(0, 2**32 - 1)
    X = np.array(data.draw(st.lists(st.lists(words, min_size=n_in, max_size=n_in), min_size=n, max_size=n)),
                 dtype=np.uint32).reshape(n, n_in)
    Y = np.array(data.draw(st.lists(st.lists(words, min_size=n_out, max_size=n_out), min_size=n, max_size=n)),
                 dtype=np.uint32).reshape(n, n_out).view(np.float32)
    stored = [b for b in range(9) if 0x177 & (1 << b)]
    flags = np.array(data.draw(st.lists(st.sets(st.sampled_from(stored)).map(lambda s: sum(1 << b for b in s)),
                                        min_size=n, max_size=n)), dtype=np.uint32)
    path = tmp_path_factory.mktemp("rt") / "d.dio"
    h = qorv_dtio.from_numpy(path, X, Y, flags=flags, allow_nonfinite_outputs=True) if n else None  # any words
    if h is None:  # no rows: nothing tells the widths, so write through a Writer
        qorv_dtio.create(path, n_in, n_out).close()
    x, y, f = qorv_dtio.to_numpy(path, input_dtype=np.uint32, return_flags=True)
    assert np.array_equal(x, X) and np.array_equal(bits(y), bits(Y)) and np.array_equal(f, flags)
    counts = [int(np.count_nonzero(flags & (1 << k))) for k in range(3)]
    assert qorv_dtio._core.peek_header(os.fsencode(path)).n_set == (*counts, counts[0] + counts[1])


# ---- Threads, processes, the tool -------------------------------------------

def test_threads_share_a_writer(tmp_path):
    path = tmp_path / "d.dio"
    block = np.arange(2000, dtype=np.float32).reshape(1000, 2)
    with qorv_dtio.create(path, 2, 0) as w:
        starts = []
        threads = [threading.Thread(target=lambda: starts.append(w.append(block, np.zeros((1000, 0)))))
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert sorted(starts) == [0, 1000, 2000, 3000]
    x, _ = qorv_dtio.to_numpy(path)
    for s in starts:  # each call's records stay together
        assert np.array_equal(x[s:s + 1000], block)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork")
def test_forked_child_leaves_the_writer_alone(tmp_path):
    path = tmp_path / "d.dio"
    w = qorv_dtio.create(path, 1, 0)
    w.append([1.0], np.zeros(0))
    pid = os.fork()
    if pid == 0:  # the child: refused, and its exit must not close the parent's file
        code = 1
        try:
            w.append([2.0], np.zeros(0))
        except RuntimeError as e:
            code = 0 if "create it again in this process" in str(e) else 2
        del w
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 0
    w.append([3.0], np.zeros(0))
    w.close()
    assert qorv_dtio.to_numpy(path)[0].ravel().tolist() == [1.0, 3.0]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork")
def test_forked_child_refuses_the_writer_another_thread_was_using(tmp_path):
    # The fork comes while a thread of the parent holds the writer's lock
    # (its progress callback runs with the lock held, and waits for the
    # fork): the child's copy of the lock never comes free, so the refusal
    # must not wait for it.
    w = qorv_dtio.create(tmp_path / "d.dio", 1, 1)
    x = np.zeros((1_000_000, 1), np.float32)
    inside, forked = threading.Event(), threading.Event()

    def progress(done, total):
        if done < total:
            inside.set()
            forked.wait(60)

    writing = threading.Thread(target=w.append, args=(x, x), kwargs={"progress": progress})
    writing.start()
    assert inside.wait(60)
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)  # a hang ends the child with SIGALRM
        code = 1
        try:
            w.append([2.0], [0.0])
        except RuntimeError:
            code = 0
        os._exit(code)
    forked.set()
    _, status = os.waitpid(pid, 0)
    writing.join()
    w.close()
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert len(qorv_dtio.to_numpy(tmp_path / "d.dio")[0]) == 1_000_000


def _tool_rows(tool, path, k=None):
    args = [tool, "export", str(path)] + ([] if k is None else ["--list", str(k)])
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return [[float(v) for v in row] for row in csv.reader(io.StringIO(out))]


def test_the_tool_reads_what_python_wrote(dtio_tool, make_dataset):
    d = make_dataset(n=12, classes=False, seed=3)
    assert subprocess.run([dtio_tool, "check", d.path], capture_output=True).returncode == 0
    for k in (None, 0, 1, 2, 3):
        x, y, f = qorv_dtio.to_numpy(d.path, k, return_flags=True)
        rows = np.array(_tool_rows(dtio_tool, d.path, k), dtype=np.float64).reshape(len(f), -1)
        assert np.array_equal(rows[:, 0], f)
        assert np.array_equal(rows[:, 1:].astype(np.float32), np.hstack([x, y]))
