"""What a reader serves is what the file holds, and a set serves its own
folder's files, once each, as checked: shrunk files give ReadError, never
zeros; replaced shards are caught; FIFOs and links out of the folder are
refused; a state from state_dict() is checked; concurrent set-ups are
waited for; a gather too large for memory raises MemoryError."""
import json
import os
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

import qorv_dtio
from set_data import make_set

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX files")


def four_inputs(path, offset=0.0):
    X = np.arange(80000, dtype=np.float32).reshape(-1, 4) + 1 + offset
    qorv_dtio.from_numpy(path, X, np.full((20000, 1), 3.0 + offset, np.float32))
    return X


@pytest.mark.parametrize("how", ["truncate", "copy"])
def test_a_file_shrunk_under_a_file_mode_reader_gives_read_errors_not_zeros(tmp_path, how):
    path = str(tmp_path / "t.dio")
    four_inputs(path)
    with qorv_dtio.open(path) as ds:
        ds.setup(mode="file")
        ds.gather(np.arange(0, 20000, 97))  # maps the file
        if how == "truncate":
            os.truncate(path, 1000)
        else:  # cp of a shorter file over it: its first 1000 bytes
            other = str(tmp_path / "o.dio")
            four_inputs(other, offset=0.5)
            with open(other, "rb") as f, open(path, "r+b") as g:
                g.truncate(0)
                g.write(f.read(1000))
        x, y = ds.gather([38])  # 44 + 24 * 39 = 980: record 38 ends there, whole
        assert y[0, 0] == (3.0 if how == "truncate" else 3.5)
        for i in (39, 50, 160, 170):  # torn, zeros in the page, zeros, a page gone
            with pytest.raises(qorv_dtio.ReadError):
                ds.gather([i])


def test_a_shard_copied_over_another_is_caught_where_shards_are_read_whole(tmp_path):
    data = make_set(tmp_path / "s.dioset", [24, 24], flags=np.ones(48, np.uint32))
    shard0, shard1 = (os.path.join(data.folder, n) for n in data.names)
    manifest = json.load(open(os.path.join(data.folder, "manifest.json")))
    assert all(len(s["file_crc32c"]) == 10 for s in manifest["shards"])
    shutil.copyfile(shard1, shard0)
    with qorv_dtio.open(data.folder) as s:
        for kw in ({"mode": "memory"}, {"mode": "file", "verify": True}):
            with pytest.raises(qorv_dtio.ReadError, match="part-000.dio: its bytes' CRC-32C"):
                s.setup(**kw)
        s.setup(mode="file")  # records one by one: not read whole


def test_one_set_object_serves_the_files_it_checked(tmp_path):
    data = make_set(tmp_path / "s.dioset", [10, 10], flags=np.ones(20, np.uint32))
    old = data.X.copy()
    for name in data.names:  # an hour back: a change now moves the time even within its tick
        p = os.path.join(data.folder, name)
        t = os.stat(p).st_mtime - 3600
        os.utime(p, (t, t))
    with qorv_dtio.open(data.folder) as before, qorv_dtio.open(data.folder) as up:
        up.setup(mode="file")
        # The set written anew at the same place (new files renamed in).
        for name in data.names:
            p = os.path.join(data.folder, name)
            n = qorv_dtio.open(p)
            count = len(n)
            n.close()
            tmp = p + ".new"
            qorv_dtio.from_numpy(tmp, np.full((count, 3), 7.0, np.float32), np.eye(2, dtype=np.float32)[[0] * count])
            os.replace(tmp, p)
        # Set up before: read() and gather() both serve the files set-up opened.
        assert np.array_equal(up.read(13).inputs, old[13])
        assert np.array_equal(up.gather([13])[0][0], old[13])
        # Opened before, set up after: refused, not the new set's records.
        with pytest.raises(qorv_dtio.ReadError, match="since the set was opened"):
            before.read(3)
        with pytest.raises(qorv_dtio.ReadError, match="since the set was opened"):
            before.setup(mode="file")


def test_fifos_are_refused_at_once(tmp_path):
    data = make_set(tmp_path / "s.dioset", [5, 5])
    shard1 = os.path.join(data.folder, data.names[1])
    os.remove(shard1)
    os.mkfifo(shard1)
    code = ("import qorv_dtio, sys\n"
            "try:\n    qorv_dtio.open(sys.argv[1])\nexcept qorv_dtio.OpenError as e:\n    print('refused', e)\n")
    r = subprocess.run([sys.executable, "-c", code, data.folder], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ))
    assert "refused" in r.stdout and "is not a regular file" in r.stdout, r.stdout + r.stderr


def test_links_out_of_the_folder_are_refused_unless_allowed(tmp_path):
    data = make_set(tmp_path / "s.dioset", [5, 5])
    shard1 = os.path.join(data.folder, data.names[1])
    os.replace(shard1, tmp_path / "away.dio")
    os.symlink("../away.dio", shard1)
    with pytest.raises(qorv_dtio.OpenError, match="leads outside the set's folder"):
        qorv_dtio.open(data.folder)
    with qorv_dtio.open(data.folder, allow_outside_links=True) as s:
        s.setup()
        assert np.array_equal(s.gather([7])[0][0], data.X[7])


@pytest.mark.parametrize("change", [
    {"shuffle": None}, {"shuffle": 1}, {"drop_last": "no"}, {"start": True}, {"epoch": 1.0}, {"extra": 1},
    {"batch_size": None},
])
def test_a_state_of_wrong_types_or_keys_is_refused(tmp_path, change):
    path = str(tmp_path / "t.dio")
    qorv_dtio.from_numpy(path, np.ones((20, 2), np.float32), np.eye(2, dtype=np.float32)[np.arange(20) % 2])
    with qorv_dtio.open(path) as ds:
        ds.setup()
        it = ds.batches(batch_size=3)
        next(it)
        state = dict(it.state_dict(), **change)
        with pytest.raises(ValueError):
            ds.batches(state=state)
        assert len(list(ds.batches(state=it.state_dict()))) == 6


def test_readers_wait_for_a_set_up_in_another_thread(tmp_path):
    path = str(tmp_path / "t.dio")
    qorv_dtio.from_numpy(path, np.ones((5000, 8), np.float32), np.eye(2, dtype=np.float32)[np.arange(5000) % 2])
    data = make_set(tmp_path / "s.dioset", [2000, 3000])
    for opened in (qorv_dtio.open(path), qorv_dtio.open(data.folder)):
        with opened as ds:
            ds.setup()
            stop, failures = threading.Event(), []

            def read():
                while not stop.is_set():
                    try:
                        ds.gather([1, 2, 3])
                    except Exception as e:  # noqa: BLE001 - any failure is the finding
                        failures.append(e)
                        return

            reader = threading.Thread(target=read)
            reader.start()
            try:
                for k in range(30):
                    ds.setup(mode="file" if k % 2 else "memory")
            finally:
                stop.set()
                reader.join()
            assert failures == []


def test_a_gather_too_large_for_memory_raises_memory_error(tmp_path):
    path = str(tmp_path / "t.dio")
    qorv_dtio.from_numpy(path, np.ones((10, 2), np.float32), (np.arange(10) % 2).astype(np.float32).reshape(-1, 1))
    code = ("import resource, sys, numpy as np, qorv_dtio\n"
            "ds = qorv_dtio.open(sys.argv[1]); ds.setup()\n"
            "resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))\n"
            "try:\n    ds.gather(np.broadcast_to(np.int64(0), (1 << 31,)))\n"
            "except MemoryError:\n    print('MemoryError')\n")
    r = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=120,
                       env=dict(os.environ))
    assert r.stdout.strip() == "MemoryError", r.stdout + r.stderr


def test_every_writer_of_sets_records_each_shards_crc32c(tmp_path):
    from set_data import SAMPLE

    def crc32c(data):
        c = 0xFFFFFFFF
        for b in data:
            c ^= b
            for _ in range(8):
                c = (c >> 1) ^ (0x82F63B78 & -(c & 1))
        return c ^ 0xFFFFFFFF

    folders = [tmp_path / "csv.dioset"]
    qorv_dtio.from_csv(SAMPLE, str(folders[0]), inputs="width-weight", label="kind", shard_size="4K")
    da = pytest.importorskip("dask.array")
    import qorv_dtio.dask as qd

    folders.append(tmp_path / "dask.dioset")
    X = np.arange(600, dtype=np.float32).reshape(-1, 3)
    Y = np.eye(2, dtype=np.float32)[np.arange(200) % 2]
    qd.write_set((da.from_array(X, chunks=(50, 3)), da.from_array(Y, chunks=(50, 2))), str(folders[1]),
                 scheduler="synchronous")
    for folder in folders:
        shards = json.load(open(folder / "manifest.json"))["shards"]
        assert len(shards) > 1
        for s in shards:
            assert s["file_crc32c"] == "0x%08x" % crc32c((folder / s["path"]).read_bytes())
