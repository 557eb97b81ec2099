"""progress= of from_csv, from_numpy, to_numpy, Writer.append and
write_set: False (nothing shown, the default), True (a bar on stderr: tqdm
when it is installed, else a plain line), or a callable called as
callable(done, total) as the work goes on."""

import sys
from typing import Any, Callable, Optional

ProgressArg = Any  # bool, or a callable(done, total)


class Reporter:
    """Shows how far a piece of work got: start(total), update(done),
    close() (also after a failure)."""

    def __init__(self, progress: ProgressArg, what: str, unit: str) -> None:
        self.what, self.unit = what, unit
        self.total = 0
        self._call: Optional[Callable[[int, int], Any]] = progress if callable(progress) else None
        self._bar: Any = None
        self._shown = -1
        self._tty = False
        self._started = False

    def start(self, total: int) -> None:
        self._started = True
        self.total = int(total)
        if self._call is not None:
            self._call(0, self.total)
            return
        try:
            from tqdm import tqdm
        except ImportError:
            self._tty = sys.stderr.isatty()
            self._line(0)
            return
        self._bar = tqdm(total=self.total, desc=self.what, unit=" " + self.unit, unit_scale=True, file=sys.stderr,
                         leave=True)

    def __call__(self, done: int, total: int) -> None:
        """update(done), started with total at the first call: the callback
        the compiled loops take."""
        if not self._started:
            self.start(total)
        self.update(done)

    def update(self, done: int) -> None:
        done = int(done)
        if self._call is not None:
            self._call(done, self.total)
        elif self._bar is not None:
            self._bar.update(done - self._bar.n)
        else:
            self._line(done)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
        elif self._call is None and self._tty and self._shown >= 0:
            sys.stderr.write("\n")
            sys.stderr.flush()

    def _line(self, done: int) -> None:
        percent = 100 * done // self.total if self.total else 100
        # On a terminal the line is rewritten in place; in a log, a line
        # every 10 percent.
        step = percent if self._tty else percent // 10 * 10
        if step == self._shown:
            return
        self._shown = step
        text = f"{self.what}: {percent}% ({done:,} of {self.total:,} {self.unit})"
        sys.stderr.write(("\r" + text) if self._tty else text + "\n")
        sys.stderr.flush()


def reporter(progress: ProgressArg, what: str, unit: str = "records") -> Optional[Reporter]:
    """A Reporter for progress=, or None for False."""
    if progress is False or progress is None:
        return None
    if progress is not True and not callable(progress):
        raise TypeError(f"progress must be True, False or a callable(done, total), not {type(progress).__name__}")
    return Reporter(progress, what, unit)
