"""progress= of from_csv, from_numpy, to_numpy, Writer.append and
write_set: a callable sees the work go on, True shows tqdm (when installed)
or a plain line on stderr, nothing is shown by default, and an exception
the callable raises (as Ctrl-C does between chunks) stops the work and
leaves nothing half-written under the final name."""

import os
import sys

import numpy as np
import pytest

import qorv_dtio
from set_data import SAMPLE

# 200,000 records of 6 words: 4.8 MB, a few chunks of 4 MiB.
N = 200_000


def _records():
    return np.zeros((N, 3), np.float32), np.full((N, 2), 0.5, np.float32)


class Seen:
    def __init__(self, stop_at=None):
        self.calls, self.stop_at = [], stop_at

    def __call__(self, done, total):
        self.calls.append((done, total))
        if self.stop_at is not None and done >= self.stop_at:
            raise KeyboardInterrupt


def _check(calls, total):
    assert calls[-1] == (total, total) and len(calls) >= 2
    assert all(t == total for _, t in calls)
    assert [d for d, _ in calls] == sorted(d for d, _ in calls)


def test_a_callable_sees_each_piece_of_work(tmp_path):
    X, Y = _records()
    path = tmp_path / "d.dio"
    seen = Seen()
    qorv_dtio.from_numpy(path, X, Y, progress=seen)
    _check(seen.calls, N)
    seen = Seen()
    assert qorv_dtio.to_numpy(path, progress=seen)[0].shape == (N, 3)
    _check(seen.calls, N)
    seen = Seen()
    with qorv_dtio.create(tmp_path / "w.dio", 3, 2) as w:
        w.append(X, Y, progress=seen)
    _check(seen.calls, N)
    if os.path.exists(SAMPLE):
        seen = Seen()
        qorv_dtio.from_csv(SAMPLE, tmp_path / "s.dio", inputs="width-weight", label="kind", progress=seen)
        _check(seen.calls, 300)


def test_an_interrupt_stops_the_work_and_leaves_the_old_file(tmp_path):
    X, Y = _records()
    path = tmp_path / "d.dio"
    qorv_dtio.from_numpy(path, X[:5], Y[:5])
    before = path.read_bytes()
    seen = Seen(stop_at=1)
    with pytest.raises(KeyboardInterrupt):
        qorv_dtio.from_numpy(path, X, Y, progress=seen)
    assert seen.calls[-1][0] < N and path.read_bytes() == before and os.listdir(tmp_path) == ["d.dio"]
    with pytest.raises(KeyboardInterrupt):
        qorv_dtio.to_numpy(path, progress=Seen(stop_at=0))
    w = qorv_dtio.create(tmp_path / "w.dio", 3, 2)
    with pytest.raises(KeyboardInterrupt):
        w.append(X, Y, progress=Seen(stop_at=1))
    assert 0 < len(w) < N  # what was written before stays
    w.close()


@pytest.mark.parametrize("tqdm", [True, False])
def test_true_shows_a_bar_or_a_line_on_stderr(tmp_path, capsys, monkeypatch, tqdm):
    if tqdm:
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # as if it were not installed
    X, Y = _records()
    qorv_dtio.from_numpy(tmp_path / "d.dio", X, Y, progress=True)
    qorv_dtio.to_numpy(tmp_path / "d.dio", progress=True)
    out, err = capsys.readouterr()
    assert out == ""
    assert "writing " in err and "reading " in err and "200" in err
    if not tqdm:  # not a terminal: a line every 10 percent
        lines = err.splitlines()
        assert lines[0].endswith(": 0% (0 of 200,000 records)") and lines[-1].endswith("100% (200,000 of 200,000 records)")
    qorv_dtio.from_numpy(tmp_path / "d.dio", X, Y)
    assert capsys.readouterr() == ("", "")


def test_progress_of_the_wrong_type(tmp_path):
    with pytest.raises(TypeError, match="progress"):
        qorv_dtio.from_numpy(tmp_path / "d.dio", np.zeros((2, 1)), np.zeros((2, 1)), progress="yes")
    assert os.listdir(tmp_path) == []
