"""The machine facts the engine publishes as its `hardware` fact.

Memory is sampled once at start-up. Serial numbers and UUIDs are never read
into the result.
"""

import json
import os
import platform
import subprocess
import sys
from pathlib import Path

TOOL_TIMEOUT_SECONDS = 4
MIB = 1024 * 1024
AMD_VENDOR = "0x1002"

DMI_PRODUCT_NAME = Path("/sys/class/dmi/id/product_name")
DRM_ROOT = Path("/sys/class/drm")

NVIDIA_QUERY = [
    "nvidia-smi",
    "--query-gpu=index,name,memory.total,memory.free",
    "--format=csv,noheader,nounits",
]


def run_tool(command):
    """Output of a system tool as text, or "" when it is missing, fails or hangs."""
    try:
        done = subprocess.run(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            timeout=TOOL_TIMEOUT_SECONDS,
            check=False,
        )
    except (OSError, subprocess.SubprocessError, ValueError):
        return ""
    if done.returncode != 0:
        return ""
    return done.stdout.decode("utf-8", errors="replace")


def detect():
    try:
        if sys.platform == "darwin":
            return _macos()
        return _linux_or_windows()
    except Exception:
        # The fact is informative; a surprise here must never stop the worker.
        return _result(None, _platform_text(), [])


def _result(device, platform_text, gpus):
    return {"device": device, "platform": platform_text, "gpus": gpus, "memory_sample": "startup"}


def _platform_text():
    machine = platform.machine()
    if sys.platform == "darwin":
        return f"macOS {platform.mac_ver()[0]} · {machine}"
    return f"{platform.system()} {platform.release()} · {machine}"


def _number(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return None


def _gpu(name, total=None, available=None, kind="VRAM", estimate=False, index=None):
    """One entry of the `gpus` list: the same fields in the same order for every kind of machine."""
    entry = {"name": name}
    if index is not None:
        entry["index"] = index
    entry.update({"memory_kind": kind, "total_bytes": total, "available_bytes": available,
                  "available_estimate": estimate})
    return entry


def nvidia_gpus(run=run_tool):
    gpus = []
    for line in run(NVIDIA_QUERY).splitlines():
        fields = [field.strip() for field in line.split(",")]
        if len(fields) != 4:
            continue
        index, name, total, free = fields
        total, free = _number(total), _number(free)
        gpus.append(_gpu(name, None if total is None else total * MIB, None if free is None else free * MIB,
                         index=index))
    return gpus


def amd_gpus(root=None):
    root = DRM_ROOT if root is None else Path(root)
    gpus = []
    try:
        cards = sorted(
            entry for entry in os.listdir(root)
            if entry.startswith("card") and entry[4:].isdigit()
        )
    except OSError:
        return gpus
    for card in cards:
        device = root / card / "device"
        try:
            if (device / "vendor").read_text().strip() != AMD_VENDOR:
                continue
            total = _number((device / "mem_info_vram_total").read_text().strip())
            used = _number((device / "mem_info_vram_used").read_text().strip())
            name_file = device / "product_name"
            name = name_file.read_text().strip() if name_file.exists() else "AMD GPU"
        except OSError:
            continue
        available = None
        if total is not None and used is not None:
            available = max(0, total - used)
        gpus.append(_gpu(name, total, available))
    return gpus


def _linux_or_windows():
    gpus = nvidia_gpus()
    if sys.platform == "win32":
        device = _windows_query("(Get-CimInstance Win32_ComputerSystem).Model") or None
        if not gpus:
            name = _windows_query("(Get-CimInstance Win32_VideoController | Select-Object -First 1).Name")
            if name:
                gpus.append(_gpu(name))
        return _result(device, _platform_text(), gpus)
    try:
        device = DMI_PRODUCT_NAME.read_text(encoding="utf-8", errors="replace").strip() or None
    except OSError:
        device = platform.machine() or None
    if not gpus:
        gpus = amd_gpus()
    return _result(device, _platform_text(), gpus)


def _windows_query(expression):
    text = run_tool(["powershell", "-NoProfile", "-NonInteractive", "-Command", expression])
    return text.strip()


def _macos():
    model = run_tool(["sysctl", "-n", "hw.model"]).strip()
    machine_name = None
    try:
        profile = json.loads(run_tool(["system_profiler", "SPHardwareDataType", "-json"]) or "{}")
        machine_name = profile["SPHardwareDataType"][0].get("machine_name")
    except (ValueError, KeyError, IndexError, TypeError, AttributeError):
        pass
    if machine_name and model:
        device = f"{machine_name} ({model})"
    else:
        device = model or None
    gpus = []
    if platform.machine() == "arm64":
        name = run_tool(["sysctl", "-n", "machdep.cpu.brand_string"]).strip() or "Apple Silicon"
        gpus.append(_gpu(name, _number(run_tool(["sysctl", "-n", "hw.memsize"]).strip()),
                         _vm_available(run_tool(["vm_stat"])), kind="Unified memory", estimate=True))
    else:
        try:
            displays = json.loads(run_tool(["system_profiler", "SPDisplaysDataType", "-json"]) or "{}")
            for item in displays.get("SPDisplaysDataType", []):
                name = item.get("sppci_model") or item.get("_name")
                if name:
                    gpus.append(_gpu(name))
        except (ValueError, AttributeError, TypeError):
            pass
    return _result(device, _platform_text(), gpus)


def _vm_available(text):
    page = None
    counts = {}
    for line in text.splitlines():
        if "page size of" in line:
            words = line.split("page size of", 1)[1].split()
            page = _number(words[0]) if words else None
            continue
        name, _, value = line.partition(":")
        counts[name.strip()] = _number(value.strip().rstrip("."))
    wanted = [counts.get("Pages free"), counts.get("Pages inactive"), counts.get("Pages speculative")]
    if page is None or any(count is None for count in wanted):
        return None
    return page * sum(wanted)
