"""Memory of the model processes and of the device, read from outside once a second.

`MemoryProbe` reads the device's memory in use with the vendor's tool or the
kernel's counter; device figures are for the whole device, so a baseline
read before any model starts lets a row report what its models added.
`resident_bytes` reads the model processes' resident memory from the
process table. A `Sampler` reads both once a second on its own thread for
one phase (a precision group's loading, or one row), keeps the peaks
exactly and a time series thinned to fewer than 240 points.

Threading: the sampler thread replaces `latest`, the series and the peaks
under a small lock; `readings`, `report` and `latest` copy them under the
same lock, so a reader sees each value whole, never half a tick.
"""

import ctypes
import json
import os
import re
import sys
import threading
import time

from .device import amd_cards, run_tool

MIB = 1024 * 1024
SERIES_LIMIT = 240
TICK_SECONDS = 1.0
# 8-4-4-4-12 hexadecimal digits: the form nvidia-smi wants behind "GPU-"
BARE_UUID = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")
STAGE_NAMES = ("plan", "abc", "music", "dit", "decoder", "dit_condition")
POINT_FIELDS = ("worker_rss_mib", "device_used_mib", "worker_footprint_mib")


def _mib(value):
    return round(value / MIB, 1)


def _first_visible(variable):
    return os.environ.get(variable, "").split(",")[0].strip() or None


class MemoryProbe:
    """How to read the device's memory in use, chosen once from the device document."""

    def __init__(self, device, cards=None):
        gpu = device.get("gpu") or {}
        self.runtime = gpu.get("runtime")
        self.identifier = None
        self.card = None
        self.footprints = sys.platform == "darwin"
        self.gpu_source = None
        if self.runtime == "metal":
            self.gpu_source = "IORegistry AGX In use system memory (device-wide unified memory)"
        elif self.runtime == "cuda":
            identifier = gpu.get("uuid") or _first_visible("CUDA_VISIBLE_DEVICES") or "0"
            if BARE_UUID.fullmatch(identifier):
                identifier = "GPU-" + identifier
            self.identifier = identifier
            self.gpu_source = f"nvidia-smi memory.used (whole device {identifier})"
        elif self.runtime == "musa":
            self.identifier = gpu.get("uuid") or _first_visible("MUSA_VISIBLE_DEVICES") or "0"
            self.gpu_source = f"mthreads-gmi FB Memory Usage.Used (whole device {self.identifier})"
        elif self.runtime == "rocm":
            cards = amd_cards() if cards is None else cards
            if len(cards) == 1:
                self.card = cards[0]
                self.gpu_source = f"amdgpu device VRAM ({self.card.parent.name})"

    def gpu_mib(self):
        """The device's memory in use in MiB, or None when it cannot be read."""
        try:
            if self.runtime == "metal":
                found = re.search(r'"In use system memory"\s*=\s*(\d+)',
                                  run_tool(["ioreg", "-r", "-d", "1", "-c", "AGXAccelerator", "-l"]))
                return _mib(int(found.group(1))) if found else None
            if self.runtime == "cuda":
                text = run_tool(["nvidia-smi", "--id", self.identifier, "--query-gpu=memory.used",
                                 "--format=csv,noheader,nounits"]).strip()
                return int(text) if text.isdigit() else None
            if self.runtime == "musa":
                text = run_tool(["mthreads-gmi", "-q", "-i", self.identifier, "--json"])
                start = text.find("{")
                if start < 0:
                    return None
                used = json.loads(text[start:])["GPU"][0]["FB Memory Usage"]["Used"]
                return round(float(str(used).strip().removesuffix("MiB").strip()), 1)
            if self.card is not None:
                return _mib(int((self.card / "mem_info_vram_used").read_text().strip()))
        except (OSError, ValueError, KeyError, IndexError, TypeError, AttributeError):
            return None
        return None


def _psutil():
    try:
        import psutil
    except ImportError:
        return None
    return psutil


def _process_table():
    """{pid: (parent pid, resident KiB)} from `ps`, or None when it cannot be read."""
    if sys.platform == "win32":
        text = run_tool(["powershell", "-NoProfile", "-Command",
                         "Get-CimInstance Win32_Process | ForEach-Object { \"$($_.ProcessId) $($_.ParentProcessId) "
                         "$([math]::Floor($_.WorkingSetSize / 1024))\" }"], 10)
    else:
        text = run_tool(["ps", "-axo", "pid=,ppid=,rss="])
    table = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3 and all(part.isdigit() for part in parts):
            pid, parent, kib = (int(part) for part in parts)
            table[pid] = (parent, kib)
    return table


def resident_bytes(pids, use_psutil=True):
    """{pid: resident bytes} of the given processes and all their descendants, each once."""
    pids = [int(pid) for pid in pids]
    if not pids:
        return {}
    psutil = _psutil() if use_psutil else None
    if psutil is not None:
        try:
            found = {}
            for pid in pids:
                process = psutil.Process(pid)
                for each in [process] + process.children(recursive=True):
                    if each.pid not in found:
                        found[each.pid] = each.memory_info().rss
            return found
        except psutil.Error:
            # a process that exited this very moment: no reading this tick
            return {}
    table = _process_table()
    owned = {pid for pid in pids if pid in table}
    while True:
        more = {pid for pid, (parent, _) in table.items() if parent in owned and pid not in owned}
        if not more:
            break
        owned |= more
    return {pid: table[pid][1] * 1024 for pid in owned}


class _RusageInfoV4(ctypes.Structure):
    _fields_ = [("ri_uuid", ctypes.c_uint8 * 16)] + [(name, ctypes.c_uint64) for name in (
        "ri_user_time", "ri_system_time", "ri_pkg_idle_wkups", "ri_interrupt_wkups", "ri_pageins",
        "ri_wired_size", "ri_resident_size", "ri_phys_footprint", "ri_proc_start_abstime", "ri_proc_exit_abstime",
        "ri_child_user_time", "ri_child_system_time", "ri_child_pkg_idle_wkups", "ri_child_interrupt_wkups",
        "ri_child_pageins", "ri_child_elapsed_abstime", "ri_diskio_bytesread", "ri_diskio_byteswritten",
        "ri_cpu_time_qos_default", "ri_cpu_time_qos_maintenance", "ri_cpu_time_qos_background",
        "ri_cpu_time_qos_utility", "ri_cpu_time_qos_legacy", "ri_cpu_time_qos_user_initiated",
        "ri_cpu_time_qos_user_interactive", "ri_billed_system_time", "ri_serviced_system_time",
        "ri_logical_writes", "ri_lifetime_max_phys_footprint", "ri_instructions", "ri_cycles",
        "ri_billed_energy", "ri_serviced_energy", "ri_interval_max_phys_footprint", "ri_runnable_time")]


def footprint(pid):
    """(physical footprint, lifetime peak footprint) in bytes on macOS, else None."""
    if sys.platform != "darwin":
        return None
    try:
        library = ctypes.CDLL("/usr/lib/libproc.dylib")
        info = _RusageInfoV4()
        if library.proc_pid_rusage(int(pid), 4, ctypes.byref(info)) != 0:
            return None
        return info.ri_phys_footprint, info.ri_lifetime_max_phys_footprint
    except (OSError, AttributeError):
        return None


def _model_pids(pipeline):
    seen = []
    for worker in list((getattr(pipeline, "workers", None) or {}).values()):
        process = getattr(worker, "process", None)
        pid = getattr(process, "pid", None)
        if pid is not None and pid not in seen:
            seen.append(pid)
    return seen


class Sampler:
    """Once-a-second readings of one phase; a context manager that starts and joins its thread."""

    def __init__(self, probe, pipeline, baseline=None, startup_peak=None, tick_seconds=TICK_SECONDS):
        self.probe = probe
        self.pipeline = pipeline
        self.baseline = baseline
        self.startup_peak = startup_peak
        self.tick_seconds = tick_seconds
        self.started = time.monotonic()
        self.lock = threading.Lock()
        self.series = []
        self.interval = 1
        self.ticks = 0
        self.peaks = {name: None for name in POINT_FIELDS}
        self.lifetime = {}
        self._latest = None
        self._stop = threading.Event()
        self._thread = None

    def __enter__(self):
        self.started = time.monotonic()
        self._thread = threading.Thread(target=self._loop, name="memory-sampler", daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None

    def _loop(self):
        while True:
            self.tick()
            if self._stop.wait(self.tick_seconds):
                return

    def tick(self):
        """One reading: the point, the peaks and the series."""
        pids = _model_pids(self.pipeline)
        sizes = resident_bytes(pids)
        rss = _mib(sum(sizes.values())) if sizes else None
        total_footprint = None
        if self.probe.footprints and pids:
            readings = [footprint(pid) for pid in pids]
            if all(reading is not None for reading in readings):
                total_footprint = _mib(sum(reading[0] for reading in readings))
            for pid, reading in zip(pids, readings):
                if reading is not None:
                    self.lifetime[pid] = max(self.lifetime.get(pid, 0), reading[1])
        point = {"seconds": round(time.monotonic() - self.started, 2), "worker_rss_mib": rss,
                 "worker_footprint_mib": total_footprint, "device_used_mib": self.probe.gpu_mib()}
        with self.lock:
            peaks = dict(self.peaks)
            for name in POINT_FIELDS:
                if point[name] is not None and (peaks[name] is None or point[name] > peaks[name]):
                    peaks[name] = point[name]
            self.peaks = peaks
            self._latest = point
            if self.ticks % self.interval == 0:
                series = self.series + [point]
                if len(series) >= SERIES_LIMIT:
                    series = series[::2]
                    self.interval *= 2
                self.series = series
            self.ticks += 1

    @property
    def latest(self):
        with self.lock:
            return None if self._latest is None else dict(self._latest)

    def readings(self):
        with self.lock:
            peaks = dict(self.peaks)
        device_peak = peaks["device_used_mib"]
        known = [value for value in (self.startup_peak, device_peak) if value is not None]
        peak = max(known) if known else None
        if peak is not None and self.baseline is not None:
            peak = max(peak, self.baseline)
        increase = None
        if peak is not None and self.baseline is not None:
            increase = round(peak - self.baseline, 1)
        return {"worker_rss_mib": peaks["worker_rss_mib"], "device_used_mib": device_peak,
                "worker_footprint_mib": peaks["worker_footprint_mib"],
                "baseline_device_used_mib": self.baseline, "peak_device_used_mib": peak,
                "device_peak_increase_mib": increase}

    def live(self):
        """The readings with the newest point, as live progress sends them."""
        readings = self.readings()
        readings["latest"] = self.latest
        return readings

    def report(self):
        report = self.readings()
        with self.lock:
            series = list(self.series)
            lifetime = dict(self.lifetime)
        report.update(gpu_source=self.probe.gpu_source, series=series,
                      process_lifetime_peak_sum_mib=_mib(sum(lifetime.values())) if lifetime else None)
        return report

    def phase_peaks(self, samples, origin):
        """Per stage and window kind, the highest readings among the points inside its intervals."""
        intervals = {name: [] for name in STAGE_NAMES}
        for sample in samples:
            for stage, entry in (sample.get("stages") or {}).items():
                for span in entry.get("spans") or []:
                    intervals.setdefault(stage, []).append((span["start"], span["end"]))
            for window in sample.get("windows") or []:
                if window.get("elapsed") is None:
                    continue
                end = sample.get("queue_seconds", 0.0) + window["elapsed"]
                intervals.setdefault(window["event"], []).append((end - float(window.get("seconds") or 0.0), end))
        with self.lock:
            series = list(self.series)
        shift = self.started - origin
        peaks = {}
        for name in STAGE_NAMES:
            inside = [point for point in series
                      if any(start <= point["seconds"] + shift <= end for start, end in intervals[name])]
            peaks[name] = {field: max((point[field] for point in inside if point[field] is not None), default=None)
                           for field in POINT_FIELDS}
        return peaks
