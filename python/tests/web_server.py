"""A real web server for the tests: Debian's nginx (nginx-light), started on
127.0.0.1 on free ports with a configuration and folders of its own, serving
a folder over HTTP and over HTTPS with a certificate made here (openssl);
and a small fault-injecting proxy in front of it.  Every process started
here is stopped by the context managers, also when a test fails."""
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def nginx_binary():
    for path in ("/usr/sbin/nginx", shutil.which("nginx") or ""):
        if path and os.access(path, os.X_OK):
            return path
    return None


def _wait_port(port, proc, what, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} ended at its start (status {proc.returncode})")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port}")


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and localhost: (cert, key)."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


@contextlib.contextmanager
def nginx(root, work, tls=True, keepalive=True):
    """nginx serving folder root: yields (http_url, https_url or None, cert).
    keepalive=False closes every connection after its answer (so that a
    proxy in front sees one request per connection).
    Its workers run as the user who owns root when started as root (they
    read the files), with everything of their own in work."""
    binary = nginx_binary()
    if binary is None:
        import pytest
        pytest.skip("nginx (Debian's nginx-light) is not installed; tools/setup.sh installs it")
    os.makedirs(work, exist_ok=True)
    for sub in ("logs", "tmp"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    http, https = free_port(), free_port()
    cert = key = None
    if tls:
        cert, key = make_certificate(work)
    user = ""
    if os.geteuid() == 0:
        import pwd
        st = os.stat(root)
        owner = pwd.getpwuid(st.st_uid).pw_name
        user = f"user {owner} {owner};" if st.st_uid != 0 else "user root root;"
    temps = "".join(f"{name}_temp_path {work}/tmp/{name};\n" for name in
                    ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    tls_server = f"""
    server {{
      listen 127.0.0.1:{https} ssl;
      ssl_certificate {cert};
      ssl_certificate_key {key};
      root {root};
    }}""" if tls else ""
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
master_process on;
worker_processes 2;
{user}
pid {work}/nginx.pid;
error_log {work}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format requests '$request $status';
  access_log {work}/logs/access.log requests;
  {temps}
  sendfile on;
  {"" if keepalive else "keepalive_timeout 0;"}
  types {{ application/json json; application/octet-stream dio; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{http};
    root {root};
  }}{tls_server}
}}
""")
    proc = subprocess.Popen([binary, "-c", conf, "-p", work, "-e", os.path.join(work, "logs", "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        _wait_port(http, proc, "nginx")
        if tls:
            _wait_port(https, proc, "nginx (https)")
        yield (f"http://127.0.0.1:{http}", f"https://127.0.0.1:{https}" if tls else None, cert)
    finally:
        _stop(proc)


def requests(work):
    """The requests nginx answered so far: ["GET /path HTTP/1.1 200", ...]."""
    try:
        with open(os.path.join(work, "logs", "access.log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def _stop(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGQUIT)  # nginx's graceful stop, the workers with it
            proc.wait(timeout=10)
        except (subprocess.TimeoutExpired, ProcessLookupError):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
    if proc.stderr:
        proc.stderr.close()


class FaultProxy:
    """A TCP proxy on 127.0.0.1 in front of a server.  Each connection takes
    the next fault from the script (then "pass" for ever):

    - "pass": bytes go through both ways;
    - "refuse:SECONDS": the listening socket is closed for that long (every
      connection then is refused), then opened again;
    - "reset": the connection is reset once the request arrived;
    - "cut": the answer is cut after its first N bytes (cut:N, default 2000);
    - "stall": the request is read and nothing answered (a server that
      stops answering), until the proxy stops;
    - "status:CODE": an HTTP answer with that status and an empty body.
    """

    def __init__(self, target_port, script=()):
        self.target = target_port
        self.script = list(script)
        self.port = free_port()
        self.connections = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._sockets = []
        self._listen()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _listen(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(64)
        s.settimeout(0.2)
        self._server = s

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _next_fault(self):
        with self._lock:
            self.connections += 1
            return self.script.pop(0) if self.script else "pass"

    def _serve(self):
        while not self._stop.is_set():
            with self._lock:
                refuse = bool(self.script) and self.script[0].startswith("refuse")
                if refuse:
                    seconds = float(self.script.pop(0).split(":")[1])
                    self.connections += 1
            if refuse:
                self._server.close()
                self._stop.wait(seconds)  # a client connecting meanwhile is refused
                if self._stop.is_set():
                    return
                self._listen()
                continue
            try:
                conn, _ = self._server.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._handle, args=(conn, self._next_fault()), daemon=True).start()

    def _read_request(self, conn):
        data = b""
        conn.settimeout(10)
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        return data

    def _handle(self, conn, fault):
        self._sockets.append(conn)
        try:
            if fault == "reset":
                self._read_request(conn)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                conn.close()
                return
            if fault == "stall":
                self._read_request(conn)
                self._stop.wait()
                return
            if fault.startswith("status:"):
                self._read_request(conn)
                code = fault.split(":")[1]
                conn.sendall(f"HTTP/1.1 {code} Fault\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
                return
            limit = int(fault.split(":")[1]) if fault.startswith("cut") and ":" in fault else \
                (2000 if fault == "cut" else None)
            up = socket.create_connection(("127.0.0.1", self.target), timeout=10)
            self._sockets.append(up)
            threading.Thread(target=self._pump, args=(conn, up, None), daemon=True).start()
            self._pump(up, conn, limit)
        except OSError:
            pass
        finally:
            with contextlib.suppress(OSError):
                conn.close()

    def _pump(self, src, dst, limit):
        sent = 0
        try:
            while not self._stop.is_set():
                chunk = src.recv(65536)
                if not chunk:
                    break
                if limit is not None and sent + len(chunk) >= limit:
                    dst.sendall(chunk[:limit - sent])
                    break
                dst.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                with contextlib.suppress(OSError):
                    s.shutdown(socket.SHUT_RDWR)

    def close(self):
        self._stop.set()
        with contextlib.suppress(OSError):
            self._server.close()
        for s in self._sockets:
            with contextlib.suppress(OSError):
                s.close()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
