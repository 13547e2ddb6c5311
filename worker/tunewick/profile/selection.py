"""The benchmark choices this machine offers, and the check of a user's choice.

`catalog(args)` is the options document: the devices a benchmark can run
on, each with the widths that resolve and the concurrencies it measures,
the back ends that cannot run and why, and the ten-song suite's samples.
`validate(selection, options)` checks what a client sent against it and
answers the validated selection, the only form a custom run starts from:
its device fields (back end, runtime, visibility selector) are copied from
the catalogue, never from the client.
"""

import platform
import re

from .device import BITS, Unavailable, configuration, detect, native_backend, routes
from .suite import DEFAULT_SUITE, FULL_SUITE, load_suite

FIELDS = ("samples", "bits", "modes", "concurrency")
MODES = ["stream", "whole"]
# One entry of a visibility variable: a device index, a UUID or a MIG name.
SELECTOR = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.:/-]{0,127}")
RUNTIMES = ("cuda", "rocm", "musa", "metal")


def _widths(name):
    return (None,) if name == "configured" else BITS


def _resolved(args, device, name):
    """(widths that resolve, runtime of the last one, last unavailability message)."""
    bits, runtime, reason = [], None, None
    for width in _widths(name):
        try:
            adjusted, _, _ = configuration(args, device, name, width)
        except Unavailable as error:
            reason = str(error)
            continue
        bits.append(width)
        runtime = "vllm" if name == "configured" else adjusted.lm_backend
    return bits, runtime, reason


def catalog(args):
    device = detect(args)
    chosen = routes(args, device)[0]
    names = [chosen] if getattr(args, "commands", None) else list(dict.fromkeys([chosen, native_backend(device),
                                                                                   "cpp"]))
    gpu = device.get("gpu") or {}
    devices, unavailable = [], {}
    for name in names:
        bits, runtime, reason = _resolved(args, device, name)
        if not bits:
            unavailable[name] = reason or "No installed precision can start"
            continue
        adapters = gpu.get("adapters") if name == "pytorch" else None
        places = [(adapter.get("name"), adapter.get("total_mib", gpu.get("total_mib")), adapter.get("selector"))
                  for adapter in adapters or []] or [(gpu.get("name") or platform.machine(), gpu.get("total_mib"),
                                                      None)]
        for label, total, selector in places:
            devices.append({"id": f"{name}-{len(devices)}", "backend": name, "lm": runtime, "name": label,
                            "total_mib": total, "unified_memory": bool(device.get("unified_memory")),
                            "selector": selector, "runtime": gpu.get("runtime"), "bits": bits,
                            "concurrency": [1, 2, 4] if name in ("mlx", "configured") else [1]})
    audio = device.get("audio_environment") or {}
    options = {
        "models": str(args.models),
        "ram_mib": device.get("ram_mib"),
        "devices": devices,
        "unavailable": unavailable,
        "python": str(args.audio_python),
        "packages": audio.get("packages") or {},
        "revision": device.get("revision"),
        "samples": [{key: sample[key] for key in ("id", "caption", "language", "kind")}
                    for sample in load_suite(FULL_SUITE)["samples"]],
        "defaults": [sample["id"] for sample in load_suite(DEFAULT_SUITE)["samples"]],
    }
    if "probe_error" in audio:
        options["probe_error"] = audio["probe_error"]
    return options


def _same(value, allowed):
    # true is not 1, 4.0 is not 4, "4" is not 4
    return type(value) is type(allowed) and value == allowed


def validate(selection, options):
    """The validated selection, or ValueError with the refusal's text."""
    if not isinstance(selection, dict):
        raise ValueError("Expected profile selection")
    choice = next((entry for entry in options.get("devices") or [] if _same(selection.get("device"), entry["id"])),
                  None)
    if choice is None:
        raise ValueError("Select an available device")
    allowed = {"samples": [sample["id"] for sample in options.get("samples") or []], "bits": choice["bits"],
               "modes": MODES, "concurrency": choice["concurrency"]}
    checked = {}
    for field in FIELDS:
        values = selection.get(field)
        if not isinstance(values, list) or not values or not all(
                any(_same(value, each) for each in allowed[field]) for value in values):
            raise ValueError(f"Invalid profile selection: {field}")
        checked[field] = [each for each in allowed[field] if any(_same(value, each) for value in values)]
    result = {"backend": choice["backend"], "lm": choice["lm"], "selector": choice["selector"],
              "runtime": choice["runtime"], "device": choice["name"]}
    result.update(checked)
    return result


def checked_selector(selection):
    """(runtime, selector) of a validated selection, refusing any selector that is not one plain entry.

    The selector becomes a process-wide visibility variable; a list, an
    empty entry or a character outside the usual device names would make
    the run see other devices than the one that was chosen.
    """
    selector = selection.get("selector")
    runtime = selection.get("runtime")
    if selector is None:
        return runtime, None
    if not isinstance(selector, str) or not SELECTOR.fullmatch(selector) or (
            runtime is not None and runtime not in RUNTIMES):
        raise ValueError("Invalid profile selection: selector")
    return runtime, selector
