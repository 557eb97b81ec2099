"""Worker processes of qorv_dtio.torch.DataLoader over a BatchDataset.

Each worker has a socket pair with the main process and a ring of batch
slots in shared memory (an anonymous memory file both map).  A worker
gathers a batch straight into a free slot and sends a message of a few
dozen bytes; the main process copies the slot into fresh tensors (the one
copy: a tensor it hands out owns its memory, so a slot is never written
under it) and gives the slot back with a credit.  No batch is pickled.

The epoch's order lies in another shared region that the main process
writes at the start of each run (one iteration of the loader); the workers
find their batches' records in it and read them from the block they
inherited (fork), from the set-up's shareable block mapped through its
descriptor (spawn), or from the file by position: a worker never sets the
dataset up itself.

Workers die with their job: each asks the kernel for SIGKILL when its
parent dies (Linux), sees the end of its socket when the main process is
gone, checks its parent in every wait, and never blocks on a write for
ever.  The main process sees a dead worker at once (the end of its socket)
and raises.

Protocol: every message is a fixed header (kind, run, four integers),
sometimes followed by a payload whose length is one of them; descriptors
of shared memory travel as SCM_RIGHTS with the header.
"""
import gc
import io
import os
import pickle
import select
import signal
import socket
import struct
import sys
import threading
import weakref

import numpy as np
import torch
from torch._utils import ExceptionWrapper

from . import _core

_HEADER = struct.Struct("<iiqqqq")
# main -> worker
_HELLO, _START, _CREDIT, _STOP, _EXIT = 1, 2, 3, 4, 5
# worker -> main
_READY, _RAW, _PACKED, _REGION, _DONE, _STOPPED, _ERROR = 11, 12, 13, 14, 15, 16, 17

_ALIGN = 64
_WAIT = 1.0  # seconds between checks of the parent while a worker waits


def _aligned(n):
    return (n + _ALIGN - 1) // _ALIGN * _ALIGN


def raw_layout(batch_size, id_width, n_inputs, n_out):
    """Offsets of the inputs and outputs in a slot holding a gathered batch
    (its IDs first), and the slot's size."""
    inputs = _aligned(batch_size * id_width)
    outputs = inputs + _aligned(batch_size * 4 * n_inputs)
    return inputs, outputs, max(_ALIGN, outputs + _aligned(batch_size * 4 * n_out))


# Main ends of every live pool's sockets: a worker forked later closes them,
# so that each worker's socket ends when the main process does.
_MAIN_ENDS = weakref.WeakSet()


def _set_parent_death_signal():
    """SIGKILL when the parent dies (Linux); False where not available."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(1, int(signal.SIGKILL), 0, 0, 0) == 0  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        return False


class _Gone(Exception):
    """The other end of a socket is gone (main process or worker)."""


def _send(sock, kind, run=0, a=0, b=0, c=0, d=0, payload=b"", fds=None, parent=None):
    """Sends a message whole without blocking for ever: a worker (parent
    given) checks its parent whenever the socket is full."""
    data = _HEADER.pack(kind, run, a, b, c, d) + payload
    if fds:
        sent = socket.send_fds(sock, [data[:_HEADER.size]], fds)
        data = data[sent:]
    view = memoryview(data)
    while view:
        try:
            n = sock.send(view, socket.MSG_DONTWAIT)
        except BlockingIOError:
            n = 0
        except OSError as e:
            raise _Gone() from e
        view = view[n:]
        if view:
            _wait_writable(sock, parent)


def _send_fd(sock, fd, parent):
    while True:
        try:
            socket.send_fds(sock, [b"\0"], [fd], socket.MSG_DONTWAIT)
            return
        except BlockingIOError:
            _wait_writable(sock, parent)
        except OSError as e:
            raise _Gone() from e


def _recv_fd(sock, timeout):
    while True:
        try:
            msg, fds, _flags, _addr = socket.recv_fds(sock, 1, 1, socket.MSG_DONTWAIT)
        except BlockingIOError:
            _wait_readable(sock, None, timeout)
            continue
        except OSError as e:
            raise _Gone() from e
        if not msg or not fds:
            raise _Gone()
        return fds[0]


def _wait_writable(sock, parent):
    while True:
        r = select.select([], [sock], [], _WAIT)[1]
        if r:
            return
        if parent is not None and os.getppid() != parent:
            raise _Gone()


def _recv_exact(sock, n, parent=None, timeout=None):
    """n bytes, waiting as long as it takes (a worker checks its parent, the
    main process the timeout)."""
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        try:
            k = sock.recv_into(view[got:], n - got, socket.MSG_DONTWAIT)
        except BlockingIOError:
            _wait_readable(sock, parent, timeout)
            continue
        except OSError as e:
            raise _Gone() from e
        if k == 0:
            raise _Gone()
        got += k
    return buf


def _wait_readable(sock, parent, timeout):
    waited = 0.0
    while True:
        step = _WAIT if timeout is None else min(_WAIT, max(timeout - waited, 0.0))
        if select.select([sock], [], [], step)[0]:
            return
        waited += step
        if parent is not None and os.getppid() != parent:
            raise _Gone()
        if timeout is not None and waited >= timeout:
            raise TimeoutError(f"DataLoader timed out after {timeout} seconds")


def _recv(sock, parent=None, timeout=None):
    kind, run, a, b, c, d = _HEADER.unpack(_recv_exact(sock, _HEADER.size, parent, timeout))
    return kind, run, a, b, c, d


def _recv_with_fds(sock, nfds, parent):
    """A header that carries nfds descriptors."""
    while True:
        try:
            msg, fds, _flags, _addr = socket.recv_fds(sock, _HEADER.size, nfds, socket.MSG_DONTWAIT)
            break
        except BlockingIOError:
            _wait_readable(sock, parent, None)
    if not msg:
        raise _Gone()
    if len(msg) < _HEADER.size:
        msg += _recv_exact(sock, _HEADER.size - len(msg), parent)
    return _HEADER.unpack(bytes(msg)), list(fds)


# ---- Batches of any shape: tensors and arrays in the slot, the rest pickled ---------------

class _SlotPickler(pickle.Pickler):
    """Pickles a batch with its dense CPU tensors and numpy arrays left out:
    each becomes a reference to bytes laid out in the slot."""

    def __init__(self, file):
        super().__init__(file, protocol=pickle.HIGHEST_PROTOCOL)
        self.leaves = []
        self.size = 0

    def persistent_id(self, obj):
        if isinstance(obj, torch.Tensor):
            if obj.layout != torch.strided or obj.device.type != "cpu" or obj.is_quantized:
                return None
            t = obj.detach().contiguous()
            kind = ("tensor", str(t.dtype).replace("torch.", ""), tuple(t.shape), obj.requires_grad)
            nbytes = t.numel() * t.element_size()
            data = t
        elif isinstance(obj, np.ndarray):
            if obj.dtype.hasobject:
                return None
            data = np.ascontiguousarray(obj)
            kind = ("array", data.dtype.str, tuple(data.shape), False)
            nbytes = data.nbytes
        else:
            return None
        offset = self.size
        self.size = _aligned(offset + nbytes)
        self.leaves.append((data, offset, nbytes))
        return kind + (offset, nbytes)


def _bytes_of(u8, offset, nbytes):
    return torch.from_numpy(u8[offset:offset + nbytes])


class _SlotUnpickler(pickle.Unpickler):
    def __init__(self, data, u8, base):
        super().__init__(io.BytesIO(data))
        self.u8 = u8
        self.base = base

    def persistent_load(self, pid):
        kind, dtype, shape, grad, offset, nbytes = pid
        at = self.base + offset
        if kind == "tensor":
            t = getattr(torch, dtype)
            if nbytes == 0:
                out = torch.empty(shape, dtype=t)
            else:
                out = _bytes_of(self.u8, at, nbytes).view(t).view(shape).clone()
            if grad:
                out.requires_grad_(True)
            return out
        return np.frombuffer(self.u8, dtype=np.dtype(dtype), count=int(np.prod(shape, dtype=np.int64)),
                             offset=at).reshape(shape).copy()


# ---- The worker process ---------------------------------------------------------------------

class _Ring:
    """A worker's batch slots (nslots of slot bytes) in one shared region."""

    def __init__(self, region, nslots, slot):
        self.region = region
        self.nslots = nslots
        self.slot = slot
        self.u8 = np.frombuffer(region, dtype=np.uint8)


_current = threading.local()


def current_run():
    """The run a worker of this module serves in this thread, or None."""
    return getattr(_current, "run", None)


class WorkerRun:
    """What BatchDataset.__iter__ needs in a worker: the batch plan, the
    order of the epoch and the reader of records."""

    def __init__(self, desc, reader, order, worker, num_workers):
        self.desc = desc
        self.reader = reader
        self.order = order
        self.worker = worker
        self.num_workers = num_workers
        self.plan = _core.BatchPlan(desc["records"], desc["batch_size"], desc["drop_last"],
                                    desc["global_start"], desc["rank"], desc["world_size"])

    def local_batches(self):
        """This worker's local batches of the run: (j, lo, hi)."""
        j = self.desc["start"] + self.worker
        while True:
            b = self.plan.bounds(j)
            if b is None:
                return
            yield j, b[0], b[1]
            j += self.num_workers


def _close_foreign(fds):
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


def worker_main(sock, config, worker_id, num_workers, base_seed, init_fn, foreign, shared, deathsig):
    """A worker process: config is the pool's description (see Pool), shared
    the regions a forked worker inherited (None when started afresh).
    deathsig: ask for SIGKILL at the parent's death, which the kernel sends
    when the thread that started this process ends: only for a pool started
    by the main thread (the other checks catch the parent's death anyway)."""
    parent = os.getppid()
    if deathsig:
        _set_parent_death_signal()
    if os.getppid() != parent or parent == 1:  # died before the signal was asked for
        os._exit(0)
    _close_foreign(foreign)
    try:
        _serve(sock, config, worker_id, num_workers, base_seed, init_fn, shared, parent)
    except _Gone:
        pass
    except KeyboardInterrupt:
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass
    os._exit(0)  # nothing of the parent's runs again here (atexit, finalizers)


def _serve(sock, config, worker_id, num_workers, base_seed, init_fn, shared, parent):
    import random

    torch.set_num_threads(1)
    seed = base_seed + worker_id
    random.seed(seed)
    torch.manual_seed(seed)
    try:
        from torch.utils.data._utils.worker import _generate_state
        np.random.seed(_generate_state(base_seed, worker_id))
    except ImportError:
        np.random.seed(seed % 2**32)

    if shared is None:  # started afresh: the regions come as descriptors
        (kind, _run, nfds, plen, _c, _d), fds = _recv_with_fds(sock, 64, parent)
        if kind != _HELLO:
            raise _Gone()
        hello = pickle.loads(_recv_exact(sock, plen, parent))
        regions = [_core.SharedRegion.map(fd, size, writable) for fd, (size, writable) in zip(fds, hello)]
        for fd in fds:
            os.close(fd)
        order_region, ring_region = regions[0], regions[1]
        blocks = regions[2:]
        inherited = False
    else:
        order_region, ring_region, blocks = shared
        inherited = True

    dataset = config["dataset"]
    try:
        reader = _core.RecordReader(config["plan"], inherited, list(blocks))
        ring = _Ring(ring_region, config["nslots"], config["slot"])
        from torch.utils.data._utils import worker as _tw
        _tw._worker_info = _tw.WorkerInfo(id=worker_id, num_workers=num_workers, seed=seed, dataset=dataset)
        if init_fn is not None:
            init_fn(worker_id)
    except Exception:
        wrapper = _failure(worker_id)
        _send(sock, _ERROR, 0, -1, len(wrapper), payload=wrapper, parent=parent)
        reader = None
    else:
        _send(sock, _READY, 0, os.getpid(), parent=parent)

    credits = 0
    run = None
    while True:
        kind, r, a, b, c, d = _recv(sock, parent)
        if kind == _EXIT:
            return
        if kind == _CREDIT:
            continue  # of a run that was stopped: the next one starts with every slot free
        if kind == _STOP:
            _send(sock, _STOPPED, r, parent=parent)
            continue
        if kind != _START:
            raise _Gone()
        desc = pickle.loads(_recv_exact(sock, a, parent))
        credits = ring.nslots
        run = r
        if reader is None:  # set-up failed: said so already
            _send(sock, _DONE, run, parent=parent)
            continue
        n = desc["records"]
        width = reader.id_width
        # A streamed set's workers read its order window by window themselves.
        order = None if desc.get("streamed") else \
            np.frombuffer(order_region, dtype=np.int32 if width == 4 else np.int64, count=n)
        work = WorkerRun(desc, reader, order, worker_id, num_workers)
        credits, ring = _produce(sock, config, dataset, work, ring, order_region, credits, run, parent, worker_id)


def _failure(worker_id):
    """The exception being handled, for the main process: itself when it
    pickles (its type and attributes reach the loop, the worker's traceback
    as a note), else torch's wrapper of its text."""
    import traceback

    where = f"in DataLoader worker process {worker_id}"
    exc = sys.exc_info()[1]
    text = "".join(traceback.format_exception(exc))
    try:
        payload = pickle.dumps(("exception", exc, where, text), protocol=pickle.HIGHEST_PROTOCOL)
        pickle.loads(payload)  # what cannot be rebuilt there goes as text
        return payload
    except Exception:  # noqa: BLE001 - whatever it was, the main process must hear of it
        return pickle.dumps(("wrapped", ExceptionWrapper(where=where)))


def _await_credit(sock, credits, run, parent):
    """Waits until a slot is free; None when the run is stopped."""
    while credits == 0:
        kind, r, a, b, c, d = _recv(sock, parent)
        if kind == _CREDIT:
            if r == run:
                credits += a
        elif kind == _STOP:
            _send(sock, _STOPPED, r, parent=parent)
            return None
        elif kind == _EXIT:
            raise _Gone()
        else:
            raise _Gone()
    return credits


def _produce(sock, config, dataset, work, ring, order_region, credits, run, parent, worker_id):
    """Serves one run; returns (credits, ring) for the next."""
    seq = 0
    fast = config["fast"]
    collate = config["collate"]
    _current.run = work
    try:
        if fast:
            lay = config["layout"]
            width = work.reader.id_width
            for j, lo, hi in work.local_batches():
                credits = _await_credit(sock, credits, run, parent)
                if credits is None:
                    return 0, ring
                slot = seq % ring.nslots
                try:
                    work.reader.fill(ring.region, slot * ring.slot, order_region, lo * width, hi - lo,
                                     lay[0], lay[1])
                except Exception:
                    wrapper = _failure(worker_id)
                    _send(sock, _ERROR, run, j, len(wrapper), payload=wrapper, parent=parent)
                    continue
                _send(sock, _RAW, run, j, slot, hi - lo, parent=parent)
                credits -= 1
                seq += 1
        else:
            it = iter(dataset)
            while True:
                try:
                    item = next(it)
                    if collate is not None:
                        item = collate(item)
                    pickler_out = io.BytesIO()
                    p = _SlotPickler(pickler_out)
                    p.dump(item)
                except StopIteration:
                    break
                except Exception:
                    wrapper = _failure(worker_id)
                    _send(sock, _ERROR, run, -1, len(wrapper), payload=wrapper, parent=parent)
                    continue
                credits = _await_credit(sock, credits, run, parent)
                if credits is None:
                    return 0, ring
                if p.size > ring.slot:
                    ring = _grow(sock, ring, p.size, run, parent)
                slot = seq % ring.nslots
                base = slot * ring.slot
                for data, offset, nbytes in p.leaves:
                    if nbytes == 0:
                        continue
                    dst = ring.u8[base + offset:base + offset + nbytes]
                    if isinstance(data, torch.Tensor):
                        torch.from_numpy(dst).view(data.dtype).view(data.shape).copy_(data)
                    else:
                        dst.view(data.dtype).reshape(data.shape)[...] = data
                payload = pickler_out.getvalue()
                _send(sock, _PACKED, run, -1, slot, len(payload), payload=payload, parent=parent)
                credits -= 1
                seq += 1
    finally:
        _current.run = None
    _send(sock, _DONE, run, parent=parent)
    return credits, ring


def _grow(sock, ring, need, run, parent):
    """A new ring with slots of at least need bytes, announced with its
    descriptor; the main process reads the old one's batches first."""
    slot = _aligned(need + need // 4)
    region = _core.SharedRegion(slot * ring.nslots)
    _send(sock, _REGION, run, region.size, ring.nslots, slot, parent=parent)
    # The descriptor rides on a byte of its own after the header, which the
    # main process reads by itself.
    _send_fd(sock, region.fd, parent)
    region.close_fd()
    return _Ring(region, ring.nslots, slot)


# ---- The main process's side ----------------------------------------------------------------

class _Worker:
    def __init__(self, process, sock, ring):
        self.process = process
        self.sock = sock
        self.ring = ring
        self.done = False
        self.ready = False
        self.owed = 0  # slots taken back but not yet credited


class Pool:
    """Worker processes serving runs of one BatchDataset (see the module's
    docstring).  dataset: the BatchDataset as the workers get it; plan:
    Dataset._worker_plan(); fast: gather straight into slots (no transform,
    collate or __iter__ of its own); first: the first run (desc, order),
    sent to each worker as soon as it is started, so that the first workers
    fill their slots while the later ones start."""

    def __init__(self, ctx, dataset, plan, num_workers, collate, fast, init_fn, base_seed, timeout,
                 batch_size, records, nslots, first):
        self.num_workers = num_workers
        self.timeout = timeout if timeout and timeout > 0 else None
        self.run = 0
        self.active = None  # the run being served
        self.closed = False
        self.workers = []
        self._finalizer = weakref.finalize(self, _shutdown_workers, self.workers)
        width = plan[3]
        n_inputs, n_out, dtype = plan[0], plan[1], plan[2]
        self.layout = raw_layout(batch_size, width, n_inputs, n_out)
        self.take_args = (width, dtype, n_inputs, n_out, self.layout[0], self.layout[1])
        # Slots go back to a worker several at a time (all but two of the
        # ring): one wake-up of the worker per several batches rather than
        # per batch, while it still has slots to fill.
        self.credit_every = max(1, nslots - 2)
        slot = self.layout[2]
        self.order = _core.SharedRegion(max(1, records) * width)
        self.order_u8 = np.frombuffer(self.order, dtype=np.uint8)
        forked = ctx.get_start_method() == "fork"
        # Shareable blocks reach workers started afresh as descriptors; a
        # block that is not shareable is read from its file there.
        blocks = [] if forked else list(plan[7])

        config = {"dataset": dataset, "plan": plan, "fast": fast, "collate": collate, "layout": self.layout,
                "slot": slot, "nslots": nslots}
        deathsig = threading.current_thread() is threading.main_thread()
        payload = self._begin(*first)
        try:
            for w in range(num_workers):
                ring = _core.SharedRegion(nslots * slot)
                main_end, worker_end = socket.socketpair()
                foreign = [s.fileno() for s in list(_MAIN_ENDS)] + [main_end.fileno()] if forked else []
                shared = (self.order, ring, []) if forked else None
                process = ctx.Process(target=worker_main, daemon=True,
                                      args=(worker_end, config, w, num_workers, base_seed, init_fn, foreign, shared,
                                            deathsig))
                # The workers' collectors must not touch (and so copy) the
                # parent's objects: frozen for the fork, unfrozen after.
                if forked:
                    gc.freeze()
                try:
                    process.start()
                except BaseException:
                    main_end.close()
                    raise
                finally:
                    if forked:
                        gc.unfreeze()
                    worker_end.close()
                _MAIN_ENDS.add(main_end)
                worker = _Worker(process, main_end, _Ring(ring, nslots, slot))
                self.workers.append(worker)
                if not forked:
                    fds = [self.order.fd, ring.fd] + [fd for fd, _ in blocks]
                    sizes = [(self.order.size, False), (ring.size, True)] + [(n, False) for _, n in blocks]
                    hello = pickle.dumps(sizes)
                    self._send(worker, _HELLO, 0, len(fds), len(hello), fds=fds)
                    self._sendall(worker, hello)
                ring.close_fd()
                self._send(worker, _START, self.run, len(payload), payload=payload)
        except BaseException:
            self.shutdown()
            raise

    def _send(self, w, *args, **kwargs):
        try:
            _send(w.sock, *args, **kwargs)
        except _Gone:
            self._died(w)

    def _sendall(self, w, data):
        try:
            w.sock.sendall(data)
        except OSError:
            self._died(w)

    def _recv(self, w):
        try:
            return _recv(w.sock, None, self.timeout)
        except _Gone:
            self._died(w)
        except TimeoutError as e:
            self.shutdown(patience=0)  # a worker that sends nothing may never read an exit either
            raise RuntimeError(f"{e} (worker pid {w.process.pid})") from None

    def _died(self, w):
        w.process.join(timeout=5)
        code = w.process.exitcode
        if code is not None and code < 0:
            try:
                how = f"by signal {signal.Signals(-code).name}"
            except ValueError:
                how = f"by signal {-code}"
        elif code is None:
            how = "(its socket closed)"
        else:
            how = f"with status {code}"
        pid = w.process.pid
        self.shutdown()
        raise RuntimeError(f"DataLoader worker (pid {pid}) exited unexpectedly {how}")

    def _raise_error(self, w, plen):
        payload = _recv_exact(w.sock, plen, None, self.timeout) if plen else b""
        kind, *rest = pickle.loads(payload)
        self.shutdown()
        if kind == "wrapped":
            rest[0].reraise()
        exc, where, text = rest
        exc.add_note(f"Caught {where}; its traceback:\n{text}")
        raise exc

    def _begin(self, desc, order):
        """The order of a new run into the shared region; the START payload."""
        width = order.dtype.itemsize
        if order.size:
            self.order_u8[:order.size * width] = order.view(np.uint8)
        self.run += 1
        self.active = self.run
        for w in self.workers:
            w.done = False
            w.owed = 0
        return pickle.dumps(desc, protocol=pickle.HIGHEST_PROTOCOL)

    def start(self, desc, order):
        """Begins a run: the epoch's order goes into the shared region, then
        every worker hears of the run."""
        self.stop()
        payload = self._begin(desc, order)
        for w in self.workers:
            self._send(w, _START, self.run, len(payload), payload=payload)

    def batches(self, on_batch):
        """The run's batches in the rank's order: round-robin over the
        workers, each of which sends its batches in order and ends with
        DONE.  on_batch(batch, raw) -> what is handed out."""
        run = self.active
        workers = self.workers
        k = len(workers)
        live = k
        i = 0
        take = _core.take_batch
        args = self.take_args
        while live:
            w = workers[i % k]
            i += 1
            if w.done:
                continue
            batch = None
            while True:
                kind, r, a, b, c, d = self._recv(w)
                if kind == _RAW and r == run:
                    ring = w.ring
                    batch = take(ring.region, b * ring.slot, c, *args)
                    break
                if kind == _PACKED:
                    payload = _recv_exact(w.sock, c, None, self.timeout)
                    if r != run:
                        continue
                    ring = w.ring
                    batch = _SlotUnpickler(payload, ring.u8, b * ring.slot).load()
                    break
                if kind == _REGION:
                    self._new_ring(w, a, b, c)
                elif kind == _READY:
                    w.ready = True
                elif kind == _ERROR:
                    self._raise_error(w, b)
                elif kind == _DONE and r == run:
                    w.done = True
                    live -= 1
                    break
            if batch is not None:
                w.owed += 1
                if w.owed >= self.credit_every:
                    self._send(w, _CREDIT, run, w.owed)
                    w.owed = 0
                yield on_batch(batch, kind == _RAW)
        self.active = None

    def _new_ring(self, w, size, nslots, slot):
        """A worker's larger ring: every batch of its old one was taken."""
        try:
            fd = _recv_fd(w.sock, self.timeout)
        except _Gone:
            self._died(w)
        try:
            region = _core.SharedRegion.map(fd, size, True)  # writable: tensors over it raise no warning
        finally:
            os.close(fd)
        w.ring = _Ring(region, nslots, slot)

    def stop(self):
        """Ends the run being served, if any: every worker confirms, and what
        it sent meanwhile is dropped."""
        run = self.active
        if run is None:
            return
        for w in self.workers:
            if not w.done:
                self._send(w, _STOP, run)
        for w in self.workers:
            if w.done:
                continue
            while True:
                kind, r, a, b, c, d = self._recv(w)
                if kind == _PACKED and c:
                    _recv_exact(w.sock, c, None, self.timeout)
                elif kind == _ERROR and b:
                    _recv_exact(w.sock, b, None, self.timeout)
                elif kind == _REGION:
                    self._new_ring(w, a, b, c)
                elif kind == _READY:
                    w.ready = True
                elif kind == _STOPPED and r == run:
                    break
        self.active = None

    def shutdown(self, patience=5.0, wait=True):
        """Tells the workers to exit, waits up to patience seconds for
        each, then kills what is left; with wait=False the waiting is done
        by a thread of its own (the workers exit by themselves at once: the
        caller need not wait for it)."""
        if self.closed:
            return
        self.closed = True
        self._finalizer.detach()
        if wait or sys.is_finalizing():  # no thread starts while the interpreter ends
            _shutdown_workers(self.workers, patience)
            return
        _tell_workers_to_exit(self.workers)
        threading.Thread(target=_reap_workers, args=(self.workers, patience), daemon=True,
                         name="qorv_dtio worker reaper").start()


def _shutdown_workers(workers, patience=5.0):
    _tell_workers_to_exit(workers)
    _reap_workers(workers, patience)


def _tell_workers_to_exit(workers):
    for w in workers:
        try:
            _send(w.sock, _EXIT)
        except (_Gone, OSError):
            pass
    for w in workers:
        try:
            w.sock.close()
        except OSError:
            pass


def _reap_workers(workers, patience):
    for w in workers:
        if patience > 0:
            w.process.join(timeout=patience)
        if w.process.exitcode is None:
            w.process.kill()
            w.process.join(timeout=5)
