"""The PyTorch training examples run to the end (one short epoch) and report
an accuracy."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("torch")
import torch_data  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
if not (EXAMPLES / "sample.csv").exists():
    pytest.skip("the examples are not beside this test", allow_module_level=True)


@pytest.mark.parametrize("ddp", [False, True], ids=["one-process", "ddp"])
def test_example_trains(tmp_path, ddp):
    if ddp:
        command = torch_data.torchrun(2, tmp_path / "logs", EXAMPLES / "train_ddp.py")
    else:
        command = [sys.executable, EXAMPLES / "train_torch.py", "--workers", "2"]
    out = subprocess.run([*map(str, command), "--epochs", "1", "--data", str(tmp_path / "sample.dio")],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    found = re.search(r"test accuracy (\d\.\d+)", out.stdout)
    assert found and 0 <= float(found.group(1)) <= 1, out.stdout
    assert "epoch 0: training loss" in out.stdout


@pytest.mark.parametrize("args, status, message", [
    (["--epochs", "0"], 2, "argument --epochs: 0 is below 1"),
    (["--batch-size", "-4"], 2, "argument --batch-size: -4 is below 1"),
    (["--data", "missing/sample.dio"], 1, "train_torch.py: missing/sample.dio: -133 the file could not be opened"),
])
def test_example_refuses_bad_arguments_in_one_line(tmp_path, args, status, message):
    out = subprocess.run([sys.executable, str(EXAMPLES / "train_torch.py"), *args], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == status and message in out.stderr, out.stderr
    assert "Traceback" not in out.stderr
    assert list(tmp_path.iterdir()) == []  # nothing written
