"""Fetching processes: large http(s) downloads run in helper processes of
their own, so that they go at the speed of the network rather than of the
interpreter lock they would share with the training loop (an event loop
thread waiting for the lock behind a busy loop gets a fraction of it).

A helper is `python -m qorv_dtio._fetch_helper`, started on demand (at
most LIMIT at once per process), fed one request per line on its standard
input (a JSON object: url, path, size, options) and answering one line (ok,
or the error).  It writes the bytes into the file at path, which the
parent made and locked (the cache's download file).  It exits when its
input ends, and when its parent dies (Linux's parent-death signal).
"""
import json
import os
import select
import signal
import subprocess
import sys
import threading

LIMIT = 4  # helpers per process


def _main():
    if sys.platform.startswith("linux"):
        try:
            import ctypes
            ctypes.CDLL(None).prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG
        except (OSError, AttributeError):
            pass
    from ._fetch import FetchError, Fetcher, Options
    fetchers = {}
    for line in sys.stdin:
        req = json.loads(line)
        key = json.dumps(req["options"], sort_keys=True)
        if key not in fetchers:
            fetchers[key] = Fetcher(Options(**req["options"]))
        try:
            fd = os.open(req["path"], os.O_WRONLY | os.O_CLOEXEC)
            try:
                fetchers[key].fetch(req["url"], fd, req["size"])
            finally:
                os.close(fd)
            answer = {"ok": True}
        except FetchError as e:
            answer = {"error": str(e)}
        except Exception as e:  # noqa: BLE001 - the parent hears of whatever it was
            answer = {"error": f"{req['url']}: {type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


class _Helper:
    def __init__(self):
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ)
        env["PYTHONPATH"] = package_root + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        self.proc = subprocess.Popen([sys.executable, "-m", "qorv_dtio._fetch_helper"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, close_fds=True)

    def ask(self, request, wait):
        """The helper's answer, or an error once wait seconds pass."""
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()
        out = self.proc.stdout
        ready, _, _ = select.select([out], [], [], wait)
        line = out.readline() if ready else b""
        if not line:
            self.close()
            return {"error": f"{request['url']}: the fetching process "
                             f"{'ended' if ready else f'gave no answer within {wait:g} s'}"}
        return json.loads(line)

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    @property
    def alive(self):
        return self.proc.poll() is None


class Pool:
    """This process's helpers (none in a process forked from another: its
    parent's belong to the parent)."""

    def __init__(self):
        self._idle = []
        self._count = 0
        self._lock = threading.Condition()
        self._pid = os.getpid()

    def fetch(self, url, path, size, options, wait):
        """Runs one fetch in a helper; the answer dict."""
        helper = self._take()
        try:
            answer = helper.ask({"url": url, "path": path, "size": size, "options": options}, wait)
        except BaseException:
            helper.close()
            self._give(None)
            raise
        self._give(helper if helper.alive else None)
        return answer

    def _take(self):
        with self._lock:
            while not self._idle and self._count >= LIMIT:
                self._lock.wait()
            if self._idle:
                return self._idle.pop()
            self._count += 1
        try:
            return self._spawn()
        except BaseException:
            with self._lock:
                self._count -= 1
                self._lock.notify()
            raise

    def _spawn(self):
        """A new helper, started by this pool's own thread: the parent-death
        signal a helper asks for comes when the thread that started it ends,
        and this one lives as long as the process."""
        from concurrent.futures import Future
        with self._lock:
            if getattr(self, "_starts", None) is None:
                import queue
                self._starts = queue.SimpleQueue()
                threading.Thread(target=self._starter, daemon=True, name="qorv_dtio fetch helpers").start()
        done = Future()
        self._starts.put(done)
        return done.result()

    def _starter(self):
        while True:
            done = self._starts.get()
            try:
                done.set_result(_Helper())
            except BaseException as e:  # noqa: BLE001 - handed to the caller
                done.set_exception(e)

    def _give(self, helper):
        with self._lock:
            if helper is None:
                self._count -= 1
            else:
                self._idle.append(helper)
            self._lock.notify()

    def close(self):
        with self._lock:
            idle, self._idle = self._idle, []
            self._count -= len(idle)
        for h in idle:
            h.close()


_POOL = None


def pool():
    """The helpers of this process."""
    global _POOL
    if _POOL is None or _POOL._pid != os.getpid():
        _POOL = Pool()
    return _POOL


if __name__ == "__main__":
    _main()
