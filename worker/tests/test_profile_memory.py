"""Device and process memory of a benchmark, read from outside the model processes."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

from tunewick.profile import memory
from tunewick.profile.memory import MemoryProbe, Sampler, resident_bytes


def _tool(folder, name, output, status=0):
    path = folder / name
    path.write_text("#!/bin/sh\n" f"echo \"$@\" > {folder / (name + '.args')}\n"
                    f"cat <<'EOF'\n{output}\nEOF\nexit {status}\n")
    path.chmod(0o755)
    return path


@pytest.fixture
def tools(tmp_path, monkeypatch):
    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.delenv("CUDA_VISIBLE_DEVICES", raising=False)
    monkeypatch.delenv("MUSA_VISIBLE_DEVICES", raising=False)
    return folder


@pytest.mark.parametrize("uuid, visible, queried", [
    ("6f1e2c3a-0b1d-4e5f-8a9b-0c1d2e3f4a5b", None, "GPU-6f1e2c3a-0b1d-4e5f-8a9b-0c1d2e3f4a5b"),
    ("GPU-6f1e2c3a-0b1d-4e5f-8a9b-0c1d2e3f4a5b", None, "GPU-6f1e2c3a-0b1d-4e5f-8a9b-0c1d2e3f4a5b"),
    ("", "MIG-0f1e2c3a-0b1d-4e5f-8a9b-0c1d2e3f4a5b,1", "MIG-0f1e2c3a-0b1d-4e5f-8a9b-0c1d2e3f4a5b"),
    ("", "3", "3"),
    ("", None, "0"),
], ids=["bare-uuid", "prefixed-uuid", "mig", "index", "default"])
def test_a_cuda_device_is_queried_by_its_identifier(tools, monkeypatch, uuid, visible, queried):
    if visible is not None:
        monkeypatch.setenv("CUDA_VISIBLE_DEVICES", visible)
    _tool(tools, "nvidia-smi", "2048")
    probe = MemoryProbe({"gpu": {"runtime": "cuda", "uuid": uuid}})
    assert probe.gpu_mib() == 2048
    assert (tools / "nvidia-smi.args").read_text().split()[:2] == ["--id", queried]
    assert probe.gpu_source == f"nvidia-smi memory.used (whole device {queried})"


@pytest.mark.parametrize("output, status", [("N/A", 0), ("2048", 9), ("12.5", 0)], ids=["text", "failed", "decimal"])
def test_an_unreadable_cuda_answer_is_no_reading(tools, output, status):
    _tool(tools, "nvidia-smi", output, status)
    assert MemoryProbe({"gpu": {"runtime": "cuda"}}).gpu_mib() is None


def test_a_missing_tool_is_no_reading(tools, monkeypatch):
    monkeypatch.setenv("PATH", str(tools))
    assert MemoryProbe({"gpu": {"runtime": "cuda"}}).gpu_mib() is None


def test_musa_memory_is_read_from_the_json_after_the_banner(tools):
    _tool(tools, "mthreads-gmi", 'mthreads-gmi v1.0 (driver banner)\n{"GPU": [{"FB Memory Usage": {"Used": "1536.5MiB"}}]}')
    probe = MemoryProbe({"gpu": {"runtime": "musa", "uuid": ""}})
    assert probe.gpu_source == "mthreads-gmi FB Memory Usage.Used (whole device 0)"
    assert probe.gpu_mib() == 1536.5
    assert (tools / "mthreads-gmi.args").read_text().split() == ["-q", "-i", "0", "--json"]


def _card(root, name, vendor, used=None):
    folder = root / name / "device"
    folder.mkdir(parents=True)
    (folder / "vendor").write_text(vendor + "\n")
    if used is not None:
        (folder / "mem_info_vram_used").write_text(f"{used}\n")
    return folder


def test_one_amd_card_is_read_from_its_counter_and_two_are_not(tmp_path):
    one = _card(tmp_path / "one", "card0", "0x1002", used=3 * 1024 * 1024 * 1024 + 512 * 1024)
    probe = MemoryProbe({"gpu": {"runtime": "rocm"}}, cards=[one])
    assert (probe.gpu_source, probe.gpu_mib()) == ("amdgpu device VRAM (card0)", 3072.5)
    two = [_card(tmp_path / "two", f"card{index}", "0x1002", used=1) for index in (0, 1)]
    probe = MemoryProbe({"gpu": {"runtime": "rocm"}}, cards=two)
    assert (probe.gpu_source, probe.gpu_mib()) == (None, None)


def test_amd_cards_are_the_drm_cards_of_that_vendor(tmp_path):
    from tunewick.profile.device import amd_cards

    _card(tmp_path, "card1", "0x1002")
    _card(tmp_path, "card0", "0x10de")
    _card(tmp_path, "card0-DP-1", "0x1002")
    assert amd_cards(tmp_path) == [tmp_path / "card1" / "device"]


def test_no_gpu_has_no_device_readings():
    probe = MemoryProbe({"gpu": {}})
    assert (probe.gpu_source, probe.gpu_mib()) == (None, None)


@pytest.fixture
def family(tmp_path):
    """A process with a child and a grandchild, each holding some memory."""
    script = textwrap.dedent("""
        import subprocess, sys, time
        block = bytearray(8 * 1024 * 1024)
        depth = int(sys.argv[1])
        if depth:
            child = subprocess.Popen([sys.executable, __file__, str(depth - 1)])
        print("up", flush=True)
        time.sleep(60)
    """)
    path = tmp_path / "family.py"
    path.write_text(script)
    root = subprocess.Popen([sys.executable, str(path), "2"], stdout=subprocess.PIPE, text=True, start_new_session=True)
    root.stdout.readline()
    deadline = time.monotonic() + 20
    while len(resident_bytes([root.pid], use_psutil=False)) < 3 and time.monotonic() < deadline:
        time.sleep(0.1)
    yield root
    os.killpg(root.pid, 9)
    root.wait()


def test_resident_memory_covers_the_descendants_once_by_either_source(family):
    from_table = resident_bytes([family.pid, family.pid], use_psutil=False)
    from_library = resident_bytes([family.pid])
    assert len(from_table) == 3 and set(from_table) == set(from_library)
    assert all(size > 8 * 1024 * 1024 for size in from_table.values())
    assert resident_bytes([]) == {}


class _Worker:
    def __init__(self, pid):
        self.process = type("P", (), {"pid": pid})()


class _Pipeline:
    def __init__(self, pid):
        audio = _Worker(pid)
        # the DiT and the decoder in one process
        self.workers = {"lm": _Worker(pid), "dit": audio, "decoder": audio}


class _Probe:
    footprints = False
    gpu_source = "test device"

    def __init__(self, values=()):
        self.values = list(values)

    def gpu_mib(self):
        return self.values.pop(0) if self.values else None


def test_the_series_is_thinned_while_the_peaks_stay_exact(monkeypatch):
    monkeypatch.setattr(memory, "resident_bytes", lambda pids: {pid: 1024 * 1024 for pid in pids})
    readings = list(range(480))
    sampler = Sampler(_Probe([float(value) for value in readings]), _Pipeline(os.getpid()))
    clock = iter(range(1000))
    monkeypatch.setattr(memory.time, "monotonic", lambda: float(next(clock)))
    sampler.started = 0.0
    for _ in range(240):
        sampler.tick()
    seconds = [point["seconds"] for point in sampler.series]
    assert len(seconds) == 120 and seconds[1] - seconds[0] == 2
    for _ in range(240):
        sampler.tick()
    seconds = [point["seconds"] for point in sampler.series]
    assert len(seconds) == 120 and seconds[1] - seconds[0] == 4
    assert sampler.readings()["device_used_mib"] == 479.0
    # one process however many model names point at it
    assert sampler.latest["worker_rss_mib"] == 1.0


def test_a_phase_stopped_at_once_still_has_one_point():
    with Sampler(_Probe([5.0]), _Pipeline(os.getpid())) as sampler:
        pass
    assert len(sampler.report()["series"]) == 1
    assert sampler.report()["device_used_mib"] == 5.0
    assert sampler.report()["worker_rss_mib"] > 0


@pytest.mark.parametrize("baseline, startup, device, peak, increase", [
    (None, None, [700.0], 700.0, None),
    (1000.0, None, [900.0], 1000.0, 0.0),
    (1000.0, 1800.0, [1200.0], 1800.0, 800.0),
    (1000.0, None, [], None, None),
], ids=["no-baseline", "below-baseline", "loading-peak", "unreadable"])
def test_readings_against_the_baseline(baseline, startup, device, peak, increase):
    sampler = Sampler(_Probe(device), _Pipeline(os.getpid()), baseline=baseline, startup_peak=startup)
    sampler.tick()
    readings = sampler.readings()
    assert (readings["peak_device_used_mib"], readings["device_peak_increase_mib"]) == (peak, increase)
    assert readings["baseline_device_used_mib"] == baseline


def test_stage_peaks_take_the_points_inside_each_stage(monkeypatch):
    sampler = Sampler(_Probe(), _Pipeline(os.getpid()))
    sampler.started = 10.0
    sampler.series = [{"seconds": s, "worker_rss_mib": float(s), "device_used_mib": None,
                       "worker_footprint_mib": None} for s in range(0, 10)]
    samples = [{"queue_seconds": 1.0, "stages": {"music": {"spans": [{"start": 3.0, "end": 5.0}]}},
                "windows": [{"event": "dit", "elapsed": 6.0, "seconds": 1.0}, {"event": "decoder", "elapsed": 7.5}]}]
    # the row's origin is 2 s after the sampler's start: point s lies at s - 2 on the row clock
    peaks = sampler.phase_peaks(samples, origin=12.0)
    assert peaks["music"]["worker_rss_mib"] == 7.0
    assert peaks["dit"]["worker_rss_mib"] == 9.0
    assert peaks["decoder"] == {"worker_rss_mib": None, "device_used_mib": None, "worker_footprint_mib": None}
    assert peaks["plan"]["worker_rss_mib"] is None
