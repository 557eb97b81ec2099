"""Sets at a URL through the machine's cache, served by a real nginx on
127.0.0.1 (web_server.py): whole and streamed, HTTP and HTTPS, a server
that fails in every way through the fault proxy, a shard that differs from
its manifest, one download per shard for many processes, a download killed
half-way, and the cache's bound."""
import os
import signal
import ssl
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qorv_dtio
import set_data
import web_server

pytest.importorskip("aiohttp")
pytest.importorskip("fsspec")

SIZES = [1500, 0, 3000, 2200, 1800]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """A set (and a copy with one shard's byte changed) served by nginx."""
    root = tmp_path_factory.mktemp("www")
    data = set_data.make_set(str(root / "a.dioset"), SIZES, n_in=4, seed=3)
    bad = root / "bad.dioset"
    bad.mkdir()
    for name in os.listdir(data.folder):
        blob = open(os.path.join(data.folder, name), "rb").read()
        if name == data.names[2]:
            blob = blob[:100] + bytes([blob[100] ^ 1]) + blob[101:]
        (bad / name).write_bytes(blob)
    local = qorv_dtio.open(data.folder)
    local.setup(mode="file")
    work = str(tmp_path_factory.mktemp("nginx"))
    with web_server.nginx(str(root), work) as (http, https, cert):
        yield type("Served", (), dict(data=data, local=local, http=http, https=https, cert=cert, work=work,
                                      root=str(root)))


def cache_bytes(cache):
    """Bytes of shards in the cache; the reader's prefetch may evict or
    rename a file between the listing and its size, which then counts 0."""
    total = 0
    for sub in ("sets", "tmp"):
        for dirpath, _dirs, files in os.walk(os.path.join(cache, sub)):
            for f in files:
                if f in ("manifest.json", ".url") or f.startswith("manifest."):
                    continue
                try:
                    total += os.path.getsize(os.path.join(dirpath, f))
                except FileNotFoundError:
                    pass
    return total


def shard_requests(work, path):
    return [r for r in web_server.requests(work) if r.startswith(f"GET {path}/part-")]


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_whole_set_is_the_local_set(served, tmp_path, scheme):
    url = (served.http if scheme == "http" else served.https) + "/a.dioset"
    extra = {"ssl": ssl.create_default_context(cafile=served.cert)} if scheme == "https" else {}
    before = len(shard_requests(served.work, "/a.dioset"))
    with qorv_dtio.open(url, cache_dir=str(tmp_path), **extra) as r:
        assert r.whole and len(r) == len(served.data.X) and r.n_in == 4
        found = r.setup(mode="memory", seed=9)
        np.testing.assert_array_equal(found.means, served.local.findings.means)
        x, y = r.gather(np.arange(len(r)))
        np.testing.assert_array_equal(x, served.data.X)
        np.testing.assert_array_equal(y, served.data.Y)
        for order in ({}, {"order": "shards", "window": 2}):
            np.testing.assert_array_equal(r.epoch_order(0, seed=4, epoch=1, **order),
                                          served.local.epoch_order(0, seed=4, epoch=1, **order))
    fetched = len(shard_requests(served.work, "/a.dioset")) - before
    assert fetched == len(SIZES)  # every shard once, the empty one too
    # Again from the same cache: the manifest only.
    with qorv_dtio.open(url + "/manifest.json", cache_dir=str(tmp_path), **extra) as r:
        r.setup(mode="file")
        np.testing.assert_array_equal(r.gather([0, 7000])[0], served.data.X[[0, 7000]])
    assert len(shard_requests(served.work, "/a.dioset")) - before == fetched


def test_an_untrusted_certificate_is_refused_at_once(served, tmp_path):
    with pytest.raises(qorv_dtio.FetchError, match="manifest.json.*CERTIFICATE_VERIFY_FAILED"):
        qorv_dtio.open(served.https + "/a.dioset", cache_dir=str(tmp_path), retries=50)


def test_streamed_epoch_stays_within_the_cache(served, tmp_path):
    cache = str(tmp_path / "cache")
    sizes = sorted(os.path.getsize(os.path.join(served.data.folder, n)) for n in served.data.names)
    limit = sizes[-1] + sizes[-2]  # two windows of one shard
    r = qorv_dtio.open(served.http + "/a.dioset", cache_dir=cache, cache_limit=limit)
    assert not r.whole
    with pytest.raises(ValueError, match="mode 'file'"):
        r.setup(mode="memory")
    assert r.setup(mode="file") is None
    want = served.local.epoch_order(0, seed=2, epoch=3, order="shards", window=1)
    it = r.batches(0, 64, seed=2, epoch=3, order="shards", window=1)
    got = []
    for k, (ids, x, y) in enumerate(it):
        assert cache_bytes(cache) <= limit
        np.testing.assert_array_equal(x, served.data.X[ids])
        got.append(ids)
        if k == 40:
            state = it.state_dict()
            rest = [b[0] for b in r.batches(state=state)]
    np.testing.assert_array_equal(np.concatenate(got), want)
    np.testing.assert_array_equal(np.concatenate(got[:41] + rest), want)
    with pytest.raises(qorv_dtio.CacheFullError, match="full shuffle needs every shard"):
        r.batches(0, 64)
    with pytest.raises(qorv_dtio.CacheFullError, match="window=2 needs at once"):
        r.batches(0, 64, order="shards", window=2)
    r.close()


def test_a_shard_that_differs_is_never_served(served, tmp_path):
    r = qorv_dtio.open(served.http + "/bad.dioset", cache_dir=str(tmp_path))
    with pytest.raises(qorv_dtio.ReadError, match=r"part-002\.dio.*CRC-32C"):
        r.setup(mode="file")
    assert not os.path.exists(os.path.join(r.cache_folder, served.data.names[2]))
    assert cache_bytes(str(tmp_path)) == sum(os.path.getsize(os.path.join(r.cache_folder, n))
                                             for n in os.listdir(r.cache_folder) if n.startswith("part-"))
    r.close()


@pytest.fixture(scope="module")
def plain(served, tmp_path_factory):
    """nginx without keep-alive (one request per connection), for the proxy."""
    with web_server.nginx(served.root, str(tmp_path_factory.mktemp("nginx-plain")), tls=False,
                          keepalive=False) as (http, _https, _cert):
        yield int(http.rsplit(":", 1)[1])


# (fault, what fails twice, what fails for ever): a refused connection is a
# time the proxy does not listen.
FAULTS = [("refuse", ["refuse:0.25"], ["refuse:60"])] + \
    [(f, [f, f], [f] * 30) for f in ("status:404", "status:503", "reset", "cut:700", "stall")]


@pytest.mark.parametrize("fault, twice, always", FAULTS, ids=[f[0] for f in FAULTS])
def test_a_failing_server_is_retried_then_named(served, plain, tmp_path, fault, twice, always):
    opts = {"timeout": 1.0, "retries": 2}
    # Twice, then the server answers: the retries get the set, bytes right.
    with web_server.FaultProxy(plain, ["pass"] + twice) as proxy:
        with qorv_dtio.open(proxy.url + "/a.dioset", cache_dir=str(tmp_path / "ok"), **opts) as r:
            r.setup(mode="file")
            np.testing.assert_array_equal(r.gather(np.arange(len(r)))[0], served.data.X)
    # For ever: an error naming the URL and the shard, nothing served.
    with web_server.FaultProxy(plain, always) as proxy:
        with pytest.raises(qorv_dtio.FetchError, match=r"/a\.dioset/manifest\.json.*after 3 attempts"):
            qorv_dtio.open(proxy.url + "/a.dioset", cache_dir=str(tmp_path / "manifest"), **opts)
    with web_server.FaultProxy(plain, ["pass"] + always) as proxy:
        r = qorv_dtio.open(proxy.url + "/a.dioset", cache_dir=str(tmp_path / "bad"), **opts)
        with pytest.raises(qorv_dtio.FetchError, match=r"/a\.dioset/part-00\d\.dio.*after 3 attempts"):
            r.setup(mode="file")
        for name in os.listdir(r.cache_folder):  # what has a name is whole (an empty shard may be there)
            if name.startswith("part-"):
                assert open(os.path.join(r.cache_folder, name), "rb").read() == \
                    open(os.path.join(served.data.folder, name), "rb").read()
        assert cache_bytes(str(tmp_path / "bad")) == sum(
            os.path.getsize(os.path.join(r.cache_folder, n)) for n in os.listdir(r.cache_folder)
            if n.startswith("part-"))
        r.close()


def test_one_download_per_shard_for_many_processes(served, tmp_path):
    before = len(shard_requests(served.work, "/a.dioset"))
    script = textwrap.dedent(f"""
        import sys, qorv_dtio, numpy as np
        r = qorv_dtio.open({served.http + '/a.dioset'!r}, cache_dir={str(tmp_path)!r})
        r.setup(mode="file")
        print(int(r.gather(np.arange(len(r)))[0].sum() * 0) + len(r))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    procs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, env=env) for _ in range(4)]
    outs = [p.communicate(timeout=120)[0] for p in procs]
    assert all(p.returncode == 0 for p in procs)
    assert all(int(o) == len(served.data.X) for o in outs)
    fetched = shard_requests(served.work, "/a.dioset")[before:]
    assert sorted(fetched) == sorted(set(fetched)) and len(fetched) == len(SIZES)


def test_a_killed_download_leaves_no_shard(served, plain, tmp_path):
    cache = str(tmp_path)
    script = textwrap.dedent(f"""
        import qorv_dtio
        r = qorv_dtio.open(PROXY + "/a.dioset", cache_dir={cache!r}, timeout=600.0, connections=1)
        r.setup(mode="file")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with web_server.FaultProxy(plain, ["pass", "pass", "stall"]) as proxy:
        child = subprocess.Popen([sys.executable, "-c", f"PROXY = {proxy.url!r}\n" + script], env=env)
        try:
            tmp_root = os.path.join(cache, "tmp")
            # The stalled download's file, sized to its shard, is there once
            # the third request stalls (the child waits there for 600 s).
            for _look in range(2400):
                if proxy.connections >= 3 and any(f for _d, _s, files in os.walk(tmp_root) for f in files
                                                  if not f.startswith("manifest.")):
                    break
                try:
                    child.wait(timeout=0.05)
                except subprocess.TimeoutExpired:
                    continue
                pytest.fail(f"the child ended ({child.returncode}) before its download stalled")
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=30)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    sets = os.path.join(cache, "sets")
    folder = os.path.join(sets, os.listdir(sets)[0])
    complete = sorted(n for n in os.listdir(folder) if n.startswith("part-"))
    assert len(complete) < len(SIZES)  # the stalled one has no name
    for name in complete:
        assert open(os.path.join(folder, name), "rb").read() == \
            open(os.path.join(served.data.folder, name), "rb").read()
    # The next process finds the cache usable and finishes it; the killed
    # process's partial file goes.
    with qorv_dtio.open(served.http + "/a.dioset", cache_dir=cache) as r:
        r.setup(mode="file")
        np.testing.assert_array_equal(r.gather(np.arange(len(r)))[0], served.data.X)
    assert not [f for _d, _s, files in os.walk(os.path.join(cache, "tmp")) for f in files
                if not f.startswith("manifest.")]


def test_eviction_takes_the_least_recently_used_shard_nobody_holds(served, tmp_path):
    sizes = [os.path.getsize(os.path.join(served.data.folder, n)) for n in served.data.names]
    limit = sizes[2] + sizes[3] + 100
    r = qorv_dtio.open(served.http + "/a.dioset", cache_dir=str(tmp_path), cache_limit=limit, timeout=0.5)
    r.setup(mode="file")
    folder = r.cache_folder
    r.lease(2)
    r.lease(0)
    r.release(0)
    r.lease(3)  # no room for 3 beside 2 and 0: 0, not held, goes
    assert sorted(n for n in os.listdir(folder) if n.startswith("part-")) == [served.data.names[2],
                                                                              served.data.names[3]]
    with pytest.raises(qorv_dtio.CacheFullError, match="part-004.dio.*held by processes"):
        r.lease(4)  # 2 and 3 held: no room, and nothing evicted
    assert sorted(n for n in os.listdir(folder) if n.startswith("part-")) == [served.data.names[2],
                                                                              served.data.names[3]]
    r.release(3)
    r.lease(4)
    np.testing.assert_array_equal(r.gather([len(r) - 1])[0], served.data.X[-1:])
    r.close()


@pytest.mark.parametrize("how", ["python", "python-memory", "dtio"])
def test_publishing_writes_the_manifest_last(served, tmp_path, how):
    import fsspec
    src = served.data.folder
    if how == "python-memory":
        url = f"memory://published-{os.getpid()}/a.dioset"
    else:
        url = "file://" + str(tmp_path / "out" / "a.dioset")
    written = []
    if how == "dtio":
        tool = os.environ.get("QORV_DTIO_TOOL")
        if not tool:
            pytest.skip("QORV_DTIO_TOOL is not set")
        subprocess.run([tool, "publish", src, url], check=True)
        again = subprocess.run([tool, "publish", src, url], capture_output=True, text=True)
        assert again.returncode == 1 and "--force" in again.stderr
        bad = subprocess.run([tool, "publish", src, "s3://bucket/a"], capture_output=True, text=True)
        assert bad.returncode == 1 and "python3 -m qorv_dtio publish" in bad.stderr
    else:
        fs = fsspec.filesystem(url.split("://")[0])
        opened = fs.open

        def watching(path, mode="rb", *a, **k):
            if "w" in mode:
                written.append(path.rsplit("/", 1)[1])
            return opened(path, mode, *a, **k)
        fs.open = watching
        try:
            qorv_dtio.publish(src, url)
        finally:
            del fs.open
        assert written[-1] == "manifest.json" and sorted(written[:-1]) == sorted(served.data.names)
        with pytest.raises(FileExistsError):
            qorv_dtio.publish(src, url)
        with pytest.raises(qorv_dtio.ReadError, match="part-002.dio"):  # checked whole before anything goes
            qorv_dtio.publish(os.path.join(served.root, "bad.dioset"), url + "-bad")
        assert not fs.exists(url + "-bad/manifest.json")
    # Read back through the cache.
    with qorv_dtio.open(url, cache_dir=str(tmp_path / "cache")) as r:
        r.setup(mode="file")
        np.testing.assert_array_equal(r.gather(np.arange(len(r)))[0], served.data.X)


def test_helper_processes_fetch_large_objects(served, plain, tmp_path, monkeypatch):
    # Every object through the helper processes (the default sends only
    # those of 64 MiB and more): the same bytes, and a failure named as in
    # this process.
    from qorv_dtio import _fetch
    monkeypatch.setattr(_fetch, "HELPER_BYTES", 1)
    with qorv_dtio.open(served.http + "/a.dioset", cache_dir=str(tmp_path / "ok")) as r:
        r.setup(mode="file")
        np.testing.assert_array_equal(r.gather(np.arange(len(r)))[0], served.data.X)
    with web_server.FaultProxy(plain, ["pass"] + ["status:503"] * 30) as proxy:
        r = qorv_dtio.open(proxy.url + "/a.dioset", cache_dir=str(tmp_path / "bad"), timeout=1.0, retries=1)
        with pytest.raises(qorv_dtio.FetchError, match=r"/a\.dioset/part-00\d\.dio: HTTP 503 \(after 2 attempts\)"):
            r.setup(mode="file")
        r.close()
