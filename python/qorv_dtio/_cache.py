"""The machine's cache of remote sets' files, shared by every process.

Layout under the cache folder (``cache_dir``):

- ``sets/KEY/``: one folder per set as published (KEY: a hash of its URL
  and its manifest's bytes, so a set published anew gets a folder of its
  own): ``manifest.json`` and the shards that are complete and verified,
  under their manifest paths;
- ``tmp/KEY/``: downloads under way, one file each, named after the
  shard's lock and the downloading process;
- ``locks/KEY/``: one lock file per shard (``flock``); its modification time
  is the shard's last use, which eviction goes by;
- ``cache.lock``: held while the cache's bytes are counted and room is made.

A shard's lock is held shared by every process that uses the shard (its
lease) and exclusively by the one process that downloads it; the others
wait for the shared lock, then find the shard there.  A download goes to
``tmp/``, is sized to the shard's bytes first (so that its room is counted
from the start), checked whole against the manifest by the set library and
renamed into ``sets/KEY/``: a shard under its final name is always complete
and verified.  A killed process's locks go with it (the kernel drops them);
its partial download is found by the next count of the cache (a file in
``tmp/`` whose lock nobody holds) and removed.

``cache_limit`` bounds the bytes of shards and downloads: room is made by
removing the least recently used shards that no process holds; when the
shards held leave too little room, the request waits for a lease to end (at
most ``timeout`` seconds), then fails with :class:`CacheFullError`.
"""
import errno
import fcntl
import hashlib
import os
import secrets
import time

_WAIT_STEP = 0.02  # seconds between looks at a lock another process holds

# Lock files this process has open.  A forked child (a DataLoader worker)
# closes its copies at once: a lock belongs to the open file, so a child
# that kept the parent's descriptor would hold the parent's leases (and the
# locks of downloads under way in the parent's threads) for as long as it
# lives.  Closing a copy leaves the parent's lock as it is.
_LOCK_FDS = set()


def _open_lock(path):
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    _LOCK_FDS.add(fd)
    return fd


def _close_lock(fd):
    if fd in _LOCK_FDS:
        _LOCK_FDS.discard(fd)
        os.close(fd)


def _drop_inherited_locks():
    for fd in list(_LOCK_FDS):
        try:
            os.close(fd)
        except OSError:
            pass
    _LOCK_FDS.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_drop_inherited_locks)


class CacheFullError(RuntimeError):
    """The cache cannot hold what is asked of it within cache_limit."""


def default_dir():
    """$QORV_DTIO_CACHE, else $XDG_CACHE_HOME/qorv_dtio, else ~/.cache/qorv_dtio."""
    env = os.environ.get("QORV_DTIO_CACHE")
    if env:
        return env
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "qorv_dtio")


def _flock(fd, how):
    """flock that says whether it got the lock (non-blocking)."""
    try:
        fcntl.flock(fd, how | fcntl.LOCK_NB)
        return True
    except OSError as e:
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
            return False
        raise


class Lease:
    """A shard held in the cache (its lock held shared) until release()."""

    def __init__(self, fd, path):
        self._fd = fd
        self.path = path

    def release(self):
        fd, self._fd = self._fd, None
        if fd is not None:
            _close_lock(fd)

    def __del__(self):
        self.release()


class Cache:
    def __init__(self, root, limit):
        if limit is not None and (isinstance(limit, bool) or not isinstance(limit, int) or limit < 0):
            raise ValueError(f"cache_limit must be a number of bytes (an int >= 0) or None, not {limit!r}")
        self.root = os.path.abspath(os.fspath(root))
        self.limit = limit
        for sub in ("sets", "tmp", "locks"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)

    # -- sets ---------------------------------------------------------------------------------
    def set_folder(self, url, manifest):
        """The folder of the set at url with these manifest bytes, made with
        its manifest.json when new."""
        key = hashlib.sha256(url.encode("utf-8", "surrogateescape") + b"\n" + manifest).hexdigest()[:32]
        folder = os.path.join(self.root, "sets", key)
        path = os.path.join(folder, "manifest.json")
        if not os.path.exists(path):
            os.makedirs(folder, exist_ok=True)
            for sub in ("tmp", "locks"):
                os.makedirs(os.path.join(self.root, sub, key), exist_ok=True)
            tmp = os.path.join(self.root, "tmp", key, f"manifest.{os.getpid()}.{secrets.token_hex(4)}")
            with open(tmp, "wb") as f:
                f.write(manifest)
            with open(os.path.join(folder, ".url"), "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(url + "\n")
            os.replace(tmp, path)
        return folder

    def _key_of(self, folder):
        return os.path.basename(folder)

    def _lock_path(self, folder, name):
        return os.path.join(self.root, "locks", self._key_of(folder), hashlib.sha256(name.encode()).hexdigest()[:32])

    # -- shards -------------------------------------------------------------------------------
    def lease(self, folder, name, size, fill, timeout, what, room_timeout=None):
        """Shard name of the set in folder, of size bytes, held until the
        lease is released: fetched first when missing (one process fetches,
        the others wait).  fill(tmp_folder, tmp_name, fd) writes the file
        and checks it (raising when it fails)."""
        final = os.path.join(folder, name)
        lock = self._lock_path(folder, name)
        fd = _open_lock(lock)
        try:
            while True:
                self._wait_lock(fd, fcntl.LOCK_SH, lock, timeout, what)
                if os.path.exists(final):
                    os.utime(fd)  # its last use, for eviction
                    return Lease(fd, final)
                # Missing: fetch it, unless another process is about to.  (A
                # failed conversion may drop the shared lock: it is taken
                # again above.)
                if _flock(fd, fcntl.LOCK_EX):
                    if not os.path.exists(final):
                        self._download(folder, name, size, fill, lock,
                                       timeout if room_timeout is None else room_timeout, what, wait=True)
                    fcntl.flock(fd, fcntl.LOCK_SH)
                    continue  # and look again: it may have been evicted in between
                fcntl.flock(fd, fcntl.LOCK_UN)
                time.sleep(_WAIT_STEP * (0.5 + secrets.randbelow(1000) / 1000))
        except BaseException:
            _close_lock(fd)
            raise

    def prefetch(self, folder, name, size, fill, timeout, what):
        """Fetches shard name when missing, nobody fetches it and room can
        be made without waiting; True when it is there afterwards."""
        final = os.path.join(folder, name)
        if os.path.exists(final):
            return True
        lock = self._lock_path(folder, name)
        fd = _open_lock(lock)
        try:
            if not _flock(fd, fcntl.LOCK_EX):
                return False  # being fetched, or in use (then there)
            if os.path.exists(final):
                return True
            return self._download(folder, name, size, fill, lock, timeout, what, wait=False)
        finally:
            _close_lock(fd)

    def _wait_lock(self, fd, how, lock, timeout, what):
        """Takes the lock, waiting while the process that holds it makes
        progress (its download grows); raises when it made none for timeout
        seconds."""
        if _flock(fd, how):
            return
        seen, since = None, time.monotonic()
        tmp_dir = os.path.join(self.root, "tmp", os.path.basename(os.path.dirname(lock)))
        prefix = os.path.basename(lock) + "."
        step = _WAIT_STEP
        while not _flock(fd, how):
            now = time.monotonic()
            progress = _progress(tmp_dir, prefix)
            if progress != seen:
                seen, since = progress, now
            elif now - since > timeout:
                raise TimeoutError(f"{what}: another process holding it made no progress for {timeout:g} s")
            time.sleep(step)
            step = min(step * 1.5, 0.25)

    def _download(self, folder, name, size, fill, lock, timeout, what, wait):
        """Under the shard's exclusive lock: room made, the file fetched into
        tmp/, checked and renamed into place.  False when wait is False and
        there is no room now."""
        key = self._key_of(folder)
        tmp_dir = os.path.join(self.root, "tmp", key)
        tmp_name = f"{os.path.basename(lock)}.{os.getpid()}.{secrets.token_hex(4)}"
        tmp = os.path.join(tmp_dir, tmp_name)
        fd = self._reserve(tmp, size, timeout if wait else 0.0, what)
        if fd is None:
            return False
        try:
            try:
                fill(tmp_dir, tmp_name, fd)
            finally:
                os.close(fd)
            final = os.path.join(folder, name)
            os.makedirs(os.path.dirname(final), exist_ok=True)
            os.replace(tmp, final)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise
        return True

    # -- room ---------------------------------------------------------------------------------
    def _reserve(self, tmp, size, timeout, what):
        """The download file tmp, made at size bytes once the cache has room
        for them; None when timeout is 0 and it has none."""
        deadline = time.monotonic() + timeout
        step = _WAIT_STEP
        while True:
            with _Locked(os.path.join(self.root, "cache.lock")):
                if self._make_room(size):
                    fd = os.open(tmp, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
                    try:
                        os.ftruncate(fd, size)
                    except BaseException:
                        os.close(fd)
                        os.unlink(tmp)
                        raise
                    return fd
                used, held = self._usage()
            if time.monotonic() >= deadline:
                if timeout == 0:
                    return None
                raise CacheFullError(
                    f"{what}: the cache ({self.root}) cannot make room for its {size} bytes within cache_limit "
                    f"{self.limit}: {held} bytes are held by processes using them and {used - held} by downloads"
                    f" (waited {timeout:g} s); give a larger cache_limit")
            time.sleep(step)
            step = min(step * 1.5, 0.25)

    def _scan(self):
        """(shards, downloads): shards as [last use, bytes, path, lock path]
        of every file under sets/, downloads as [bytes, path, lock path];
        downloads whose lock nobody holds (their process died) removed."""
        shards, downloads = [], []
        sets = os.path.join(self.root, "sets")
        for key in _listdir(sets):
            folder = os.path.join(sets, key)
            for dirpath, _dirs, files in os.walk(folder):
                for f in files:
                    path = os.path.join(dirpath, f)
                    if dirpath == folder and f in ("manifest.json", ".url"):
                        continue
                    rel = os.path.relpath(path, folder).replace(os.sep, "/")
                    lock = self._lock_path(folder, rel)
                    try:
                        st = os.stat(path)
                    except FileNotFoundError:
                        continue
                    try:
                        used = os.stat(lock).st_mtime
                    except FileNotFoundError:
                        used = st.st_mtime
                    shards.append([used, st.st_size, path, lock])
        tmp_root = os.path.join(self.root, "tmp")
        for key in _listdir(tmp_root):
            for f in _listdir(os.path.join(tmp_root, key)):
                path = os.path.join(tmp_root, key, f)
                if f.startswith("manifest."):
                    continue
                lock = os.path.join(self.root, "locks", key, f.split(".", 1)[0])
                try:
                    size = os.stat(path).st_size
                except FileNotFoundError:
                    continue
                if _free(lock):  # nobody downloads it: a killed process's
                    _unlink(path)
                    continue
                downloads.append([size, path, lock])
        return shards, downloads

    def _usage(self):
        shards, downloads = self._scan()
        held = sum(s[1] for s in shards if not _free(s[3]))
        return sum(s[1] for s in shards) + sum(d[0] for d in downloads), held

    def _make_room(self, size):
        """Under cache.lock: removes least recently used shards nobody holds
        until size more bytes fit; whether they do.  (The count also removes
        what killed processes left, limit or none.)"""
        shards, downloads = self._scan()
        if self.limit is None:
            return True
        used = sum(s[1] for s in shards) + sum(d[0] for d in downloads)
        if used + size <= self.limit:
            return True
        for last, nbytes, path, lock in sorted(shards):
            if used + size <= self.limit:
                break
            if _evict(path, lock):
                used -= nbytes
        return used + size <= self.limit


def _progress(tmp_dir, prefix):
    """What shows a download under way in tmp_dir: its files' sizes and
    modification times."""
    seen = []
    for f in _listdir(tmp_dir):
        if f.startswith(prefix):
            try:
                st = os.stat(os.path.join(tmp_dir, f))
            except FileNotFoundError:
                continue
            seen.append((f, st.st_mtime_ns))
    return tuple(sorted(seen))


def _listdir(path):
    try:
        return os.listdir(path)
    except FileNotFoundError:
        return []


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _free(lock):
    """Whether nobody holds the lock file lock (shared or exclusive)."""
    try:
        fd = os.open(lock, os.O_RDWR | os.O_CLOEXEC)
    except FileNotFoundError:
        return True
    _LOCK_FDS.add(fd)
    try:
        return _flock(fd, fcntl.LOCK_EX)
    finally:
        _close_lock(fd)


def _evict(path, lock):
    """Removes the shard at path when nobody holds it."""
    try:
        fd = _open_lock(lock)
    except OSError:
        return False
    try:
        if not _flock(fd, fcntl.LOCK_EX):
            return False
        _unlink(path)
        return True
    finally:
        _close_lock(fd)


class _Locked:
    def __init__(self, path):
        self.path = path

    def __enter__(self):
        self.fd = _open_lock(self.path)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        _close_lock(self.fd)
