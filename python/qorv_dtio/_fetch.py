"""Fetching a set's files from a URL: whole objects, in ranged parts several
at a time, into a file descriptor, with bounded retries.

http:// and https:// go through aiohttp directly: one event loop thread per
process drives every request, ranged parts of a large shard run at once
(``connections`` at most), each part is written where it belongs with
``os.pwrite`` as its bytes arrive, and a part that fails is asked for again
from where it stopped.  Other URLs (``s3://``, ``gs://``, ``file://``,
``memory://``, ...) go through fsspec's ranged reads (``cat_file``) on a pool
of threads.  aiohttp and fsspec are imported only here, for remote sets.

Every wait on the server is bounded by ``timeout`` seconds (connecting, or a
read that brings no byte); a failure (a refused connection, a reset, an
HTTP status other than the one asked for, a body cut short, a timeout) is
tried again ``retries`` times with exponential back-off, then raised as
:class:`FetchError` naming the URL.
"""
import asyncio
import os
import random
import threading
import time
import weakref
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import quote, urlsplit

PART_BYTES = 32 << 20  # a large object is asked for in ranged parts of this size
HELPER_BYTES = 64 << 20  # an http(s) object this large is fetched by a helper process


class FetchError(OSError):
    """A file of a remote set could not be fetched (after the retries)."""


class _Retry(Exception):
    """A failure worth asking again for."""


def is_url(path):
    """Whether open() takes path as a URL (SCHEME://...)."""
    if not isinstance(path, str):
        return False
    scheme, sep, _rest = path.partition("://")
    return bool(sep) and scheme.isascii() and scheme.replace("+", "").replace("-", "").replace(".", "").isalnum() \
        and len(scheme) > 1


def split_url(url):
    """(base, manifest URL): base ends with "/" and shard paths go after it."""
    if url.endswith("/manifest.json"):
        base = url[: -len("manifest.json")]
    else:
        base = url.rstrip("/") + "/"
    return base, base + "manifest.json"


def join_url(base, relative):
    """The URL of a path relative to the set's folder (checked by the set
    library: no absolute path, no "..")."""
    if urlsplit(base).scheme in ("http", "https"):
        return base + "/".join(quote(part) for part in relative.split("/"))
    return base + relative


class Options:
    """How remote files are fetched (see qorv_dtio.open)."""

    def __init__(self, timeout=30.0, retries=5, connections=8, storage_options=None, ssl=None,
                 part_bytes=PART_BYTES):
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
            raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
        for name, value, low in (("retries", retries, 0), ("connections", connections, 1),
                                 ("part_bytes", part_bytes, 1)):
            if isinstance(value, bool) or not isinstance(value, int) or value < low:
                raise ValueError(f"{name} must be an int of at least {low}, not {value!r}")
        self.timeout = float(timeout)
        self.retries = retries
        self.connections = connections
        self.storage_options = dict(storage_options or {})
        self.ssl = ssl
        self.part_bytes = part_bytes

    def __getstate__(self):
        state = self.__dict__.copy()
        if state["ssl"] is not None and not isinstance(state["ssl"], bool):
            state["ssl"] = None  # an SSLContext does not pickle: the default verification in other processes
        return state


def _backoff(attempt):
    return min(5.0, 0.1 * 2 ** attempt) * (0.5 + random.random())


class Fetcher:
    """Fetches the files of one set's URL in this process."""

    def __init__(self, options):
        self.options = options
        self._http = None
        self._fs = None
        self._pid = None

    def _for_this_process(self):
        if self._pid != os.getpid():
            self._http = self._fs = None
            self._pid = os.getpid()

    def _is_http(self, url):
        return urlsplit(url).scheme in ("http", "https")

    def read(self, url, limit):
        """The whole object at url (at most limit bytes) as bytes."""
        self._for_this_process()
        if self._is_http(url):
            return self._http_client().read(url, limit)
        return self._retrying(url, lambda: self._fs_read(url, limit))

    def fetch(self, url, fd, size, path=None):
        """The object at url, of exactly size bytes, written into fd (the
        file at path, when given: a large http(s) object is then fetched by
        a helper process, see _fetch_helper)."""
        self._for_this_process()
        if size == 0:
            return
        if self._is_http(url) and path is not None and size >= HELPER_BYTES and self.options.ssl is None:
            from ._fetch_helper import pool
            o = self.options
            answer = pool().fetch(url, path, size, {"timeout": o.timeout, "retries": o.retries,
                                                    "connections": o.connections, "part_bytes": o.part_bytes},
                                  o.timeout * (o.retries + 2) + 10)
            if "error" in answer:
                raise FetchError(answer["error"])
        elif self._is_http(url):
            self._http_client().fetch(url, fd, size)
        else:
            self._fs_fetch(url, fd, size)

    def write(self, url, data):
        """Writes data as the object at url (publishing)."""
        self._retrying(url, lambda: _fs_write(url, data, self.options.storage_options))

    # -- fsspec ---------------------------------------------------------------------------------
    def _fs_of(self, url):
        import fsspec
        fs, path = fsspec.core.url_to_fs(url, **self.options.storage_options)
        return fs, path

    def _fs_read(self, url, limit):
        fs, path = self._fs_of(url)
        size = fs.size(path)
        if size is not None and size > limit:
            raise FetchError(f"{url}: larger than {limit} bytes")
        data = fs.cat_file(path)
        if len(data) > limit:
            raise FetchError(f"{url}: larger than {limit} bytes")
        return data

    def _fs_fetch(self, url, fd, size):
        fs, path = self._fs_of(url)
        step = self.options.part_bytes
        parts = [(lo, min(size, lo + step)) for lo in range(0, size, step)]

        def one(part):
            lo, hi = part

            def attempt():
                data = fs.cat_file(path, start=lo, end=hi)
                if len(data) != hi - lo:
                    raise _Retry(f"{hi - lo} bytes from byte {lo} asked for, {len(data)} came")
                os.pwrite(fd, data, lo)
            self._retrying(url, attempt)

        with ThreadPoolExecutor(max_workers=min(self.options.connections, len(parts))) as pool:
            for f in [pool.submit(one, p) for p in parts]:
                f.result()

    def _retrying(self, url, attempt):
        last = None
        for k in range(self.options.retries + 1):
            if k:
                time.sleep(_backoff(k))
            try:
                return attempt()
            except FetchError:
                raise
            except Exception as e:  # noqa: BLE001 - any failure of the backend is tried again, boundedly
                last = e
        raise FetchError(f"{url}: {_describe(last)} (after {self.options.retries + 1} attempts)") from last

    def _http_client(self):
        if self._http is None:
            self._http = _Http(self.options)
        return self._http

    def close(self):
        """Ends this process's connections (the event loop thread with them)."""
        if self._http is not None and self._pid == os.getpid():
            self._http.close()
        self._http = None


def _fs_write(url, data, storage_options):
    import fsspec
    with fsspec.open(url, "wb", **storage_options) as f:
        f.write(data)


def _describe(e):
    if isinstance(e, (asyncio.TimeoutError, TimeoutError)):
        return "no answer within the timeout"
    text = str(e) or type(e).__name__
    return text if isinstance(e, _Retry) else f"{type(e).__name__}: {text}"


LANES = 4  # event loop threads at most: one thread parsing and writing tops out near 1 GB/s


def _larger_reads(response):
    """Reads of up to 4 MiB from the socket (asyncio's default is 256 KiB):
    the bytes of a large part take fewer trips through the event loop."""
    transport = getattr(response.connection, "transport", None) if response.connection else None
    if transport is not None and getattr(transport, "max_size", 0) < (4 << 20):
        try:
            transport.max_size = 4 << 20
        except AttributeError:
            pass


class _Http:
    """aiohttp on a few event loop threads of this process (lanes): the
    ranged parts of an object are dealt to them in turn."""

    def __init__(self, options):
        import aiohttp  # noqa: F401  (only for remote sets)
        self.options = options
        n = max(1, min(LANES, options.connections))
        self._lanes = [_Lane(options, max(1, options.connections // n)) for _ in range(n)]

    def close(self):
        for lane in self._lanes:
            lane.close()

    def read(self, url, limit):
        lane = self._lanes[0]
        return lane.run(lane._retrying(url, lambda: lane._read_once(url, limit)))

    def fetch(self, url, fd, size):
        import concurrent.futures as cf
        step = self.options.part_bytes
        parts = [[lo, min(size, lo + step)] for lo in range(0, size, step)]
        futures = []
        for i, part in enumerate(parts):
            lane = self._lanes[i % len(self._lanes)]
            coro = lane._retrying(url, lambda lane=lane, part=part: lane._part_once(url, fd, part, size))
            futures.append(asyncio.run_coroutine_threadsafe(coro, lane.loop))
        done, pending = cf.wait(futures, return_when=cf.FIRST_EXCEPTION)
        if pending:
            for f in pending:
                f.cancel()
            # Every part has stopped writing into fd before the caller goes on.
            for lane in self._lanes:
                lane.run(asyncio.sleep(0))
            cf.wait(pending)
        for f in futures:
            if f.done() and not f.cancelled() and f.exception() is not None:
                raise f.exception()


class _Lane:
    """One event loop thread with its aiohttp session."""

    def __init__(self, options, connections):
        self.options = options
        self.connections = connections
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True, name="qorv_dtio fetch")
        self._thread.start()
        self._session = None
        self._slots = None
        self._box = {}  # the session, for the finalizer (which must not hold self)
        self._closer = weakref.finalize(self, _Lane._shut, self.loop, self._thread, self._box)

    @staticmethod
    def _shut(loop, thread, box):
        async def close(session):
            if session is not None:
                await session.close()
        if loop.is_running():
            session = box.get("session")
            try:
                asyncio.run_coroutine_threadsafe(close(session), loop).result(timeout=5)
            except Exception:  # noqa: BLE001 - closing on the way out
                pass
            loop.call_soon_threadsafe(loop.stop)
            thread.join(timeout=5)

    def close(self):
        self._closer()

    def run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result()

    async def _session_now(self):
        import aiohttp
        if self._session is None:
            t = self.options.timeout
            self._timeout = aiohttp.ClientTimeout(total=None, sock_connect=t, sock_read=t)
            self._session = aiohttp.ClientSession(
                connector=aiohttp.TCPConnector(limit=self.connections, ssl=self.options.ssl),
                timeout=self._timeout, auto_decompress=False)
            self._box["session"] = self._session
            self._slots = asyncio.Semaphore(self.connections)
        return self._session

    async def _retrying(self, url, attempt):
        import aiohttp
        last = None
        for k in range(self.options.retries + 1):
            if k:
                await asyncio.sleep(_backoff(k))
            try:
                return await attempt()
            except (aiohttp.ClientConnectorCertificateError, aiohttp.ClientSSLError) as e:
                # The server's certificate is not trusted: asking again changes nothing.
                raise FetchError(f"{url}: {_describe(e)}") from e
            except (_Retry, aiohttp.ClientError, asyncio.TimeoutError, OSError) as e:
                last = e
        raise FetchError(f"{url}: {_describe(last)} (after {self.options.retries + 1} attempts)") from last

    async def _read_once(self, url, limit):
        session = await self._session_now()
        async with self._slots:
            async with session.get(url) as r:
                if r.status != 200:
                    raise _Retry(f"HTTP {r.status}")
                if r.content_length is not None and r.content_length > limit:
                    raise FetchError(f"{url}: larger than {limit} bytes")
                out = bytearray()
                while True:
                    chunk = await r.content.readany()
                    if not chunk:
                        break
                    out += chunk
                    if len(out) > limit:
                        raise FetchError(f"{url}: larger than {limit} bytes")
                if r.content_length is not None and len(out) != r.content_length:
                    raise _Retry(f"the body ended after {len(out)} of {r.content_length} bytes")
                return bytes(out)

    async def _part_once(self, url, fd, part, size):
        """Bytes part[0] .. part[1] into fd; part[0] moves on with every byte
        written, so that a retry asks only for the rest."""
        session = await self._session_now()
        lo, hi = part
        async with self._slots:
            async with session.get(url, headers={"Range": f"bytes={lo}-{hi - 1}"}) as r:
                if r.status == 206:
                    first = (r.headers.get("Content-Range") or "").partition(" ")[2].partition("-")[0]
                    if first != str(lo):
                        raise _Retry(f"asked for bytes from {lo}, the server sent {r.headers.get('Content-Range')!r}")
                elif r.status == 200 and lo == 0 and hi == size:
                    pass  # the whole object, as asked
                elif r.status == 200:
                    raise FetchError(f"{url}: the server does not serve byte ranges (HTTP 200 to a Range request)")
                else:
                    raise _Retry(f"HTTP {r.status}")
                _larger_reads(r)
                at = lo
                while at < hi:
                    chunk = await r.content.readany()
                    if not chunk:
                        break
                    if at + len(chunk) > hi:
                        raise _Retry(f"the server sent more than the {hi - lo} bytes asked for")
                    os.pwrite(fd, chunk, at)
                    at += len(chunk)
                    part[0] = at
                if at < hi:
                    raise _Retry(f"the body ended after {at - lo} of {hi - lo} bytes")
