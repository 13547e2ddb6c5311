"""What this machine can benchmark, found without importing a GPU framework.

`detect(args)` describes the machine (the device document): the worker
interpreters' packages and the GPU that torch sees, each asked of a
short-lived interpreter that exits and so frees the device again, else the
vendors' tools. `routes` names the one back end a run measures and
`language_model_for` the language-model runtime paired with it.
`configuration(args, device, backend, bits)` resolves one precision of a
back end into the launch arguments, environment variables and metadata of
its model processes, or raises `Unavailable` naming the first file,
program or package that is missing; it reads small files only and loads no
model.
"""

import copy
import hashlib
import json
import os
import platform
import subprocess
import sys
from pathlib import Path

from .. import backend
from ..backend import vllm_budget
from ..host.encoding import child_environment
from ..host.logging_setup import get_logger

log = get_logger("profile")

GPU_RUNTIMES = ("cuda", "rocm", "musa")
FP8_RUNTIMES = ("cuda", "musa")
BITS = (4, 8, 16)
VLLM_ROW_SCHEMES = {4: ("int4",), 8: ("int8", "fp8", "mxfp8"), 16: ("bf16",)}
VLLM_ROW_DIRECTORIES = {4: ("lm-int4",), 8: ("lm-int8", "lm-fp8", "lm-mxfp8"), 16: ("lm",)}
WIDTH_LABEL = {4: "INT4", 8: "INT8", 16: "BF16"}
GGUF_LABEL = {4: "Q4_K_M", 8: "Q8_0", 16: "F16"}
MLX_LABEL = {4: "affine INT4, group 64", 8: "affine INT8, group 64", 16: "BF16"}
PACKAGES = ("mlx", "mlx-lm", "mlx-dspark", "torch", "vllm", "numpy")
MLX_PACKAGES = ("mlx", "mlx-dspark", "mlx-lm")
VISIBILITY = {"rocm": "HIP_VISIBLE_DEVICES", "musa": "MUSA_VISIBLE_DEVICES", "cuda": "CUDA_VISIBLE_DEVICES"}
# The variables a configuration's metadata shows as the group sees them.
ENVIRONMENT_KEYS = ("TUNEWICK_LOW_VRAM", "TUNEWICK_AUDIO_VRAM_GIB", "TUNEWICK_DECODER_HALF", "TUNEWICK_ENCODER_BITS",
                    "TUNEWICK_SPLIT_VOCAB", "TUNEWICK_NANOVLLM_EAGER", "TUNEWICK_NANOVLLM_DECODE_ATTN",
                    "TORCH_ROCM_AOTRITON_ENABLE_EXPERIMENTAL", "CUDA_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES",
                    "ROCR_VISIBLE_DEVICES", "MUSA_VISIBLE_DEVICES")
TOOL_SECONDS = 6
PROBE_SECONDS = 45
WINDOWS_TOOL_SECONDS = 10
MIB = 1024 * 1024
AMD_VENDOR = "0x1002"
DRM_ROOT = Path("/sys/class/drm")
PACKAGE = Path(__file__).resolve().parents[1]
NO_TORCH_GPU = "A CUDA, ROCm or MUSA torch is required for the PyTorch audio models"
NO_MLX = "MLX worker environment is missing"

# Run inside a worker interpreter as `-c PROBE <gpu|packages>`; prints one JSON line.
PROBE = r"""
import json, os, sys
from importlib import metadata
report = {"python": sys.version.split()[0], "packages": {}, "gpu": {}}
for name in %r:
    try:
        report["packages"][name] = metadata.version(name)
    except Exception:
        pass
if sys.argv[1:] == ["gpu"] and "torch" in report["packages"]:
    gpu = report["gpu"]
    try:
        try:
            import torch_musa
            os.environ.setdefault("TORCHADA_FORCE_CUDA_AVAILABLE", "1")
            import torchada
        except Exception:
            pass
        import torch
        hip = getattr(torch.version, "hip", None)
        cuda = getattr(torch.version, "cuda", None)
        musa = getattr(torch, "musa", None)
        api = torch.cuda if torch.cuda.is_available() else None
        if api is None and musa is not None and musa.is_available():
            api = musa
        if api is not None:
            runtime = "musa" if not cuda and not hip and musa is not None else ("rocm" if hip else "cuda")
            props = api.get_device_properties(0)
            gpu.update(name=props.name, total_mib=props.total_memory // 2 ** 20, runtime=runtime,
                       runtime_version=hip or cuda or torch.__version__, uuid=str(getattr(props, "uuid", "") or ""))
            variable = {"musa": "MUSA_VISIBLE_DEVICES", "rocm": "HIP_VISIBLE_DEVICES"}.get(runtime,
                                                                                         "CUDA_VISIBLE_DEVICES")
            visible = os.environ.get(variable, "")
            if runtime == "rocm" and not visible:
                visible = os.environ.get("ROCR_VISIBLE_DEVICES", "")
            entries = [entry.strip() for entry in visible.split(",")] if visible else []
            adapters = []
            for index in range(api.device_count()):
                each = api.get_device_properties(index)
                selector = entries[index] if index < len(entries) and entries[index] else str(index)
                adapters.append({"name": each.name, "total_mib": each.total_memory // 2 ** 20,
                                 "selector": selector})
            gpu["adapters"] = adapters
    except Exception:
        pass
print(json.dumps(report))
""" % (PACKAGES,)


class Unavailable(Exception):
    """A configuration this machine cannot start; the text says what is missing."""


def run_tool(command, timeout=TOOL_SECONDS):
    """A tool's standard output as text; "" when it is missing, fails or runs out of time."""
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=timeout, check=False)
    except (OSError, subprocess.SubprocessError, ValueError):
        return ""
    if done.returncode != 0:
        return ""
    return done.stdout.decode("utf-8", errors="replace")


def environment_report(python, mode):
    """What one interpreter has: {python, packages, gpu}, with `probe_error` when it could not be asked."""
    text = ""
    try:
        done = subprocess.run([str(python), "-c", PROBE, mode], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=PROBE_SECONDS, env=child_environment(), check=False)
        text = done.stdout.decode("utf-8", errors="replace")
    except (OSError, subprocess.SubprocessError, ValueError):
        pass
    lines = [line for line in text.splitlines() if line.strip()]
    try:
        report = json.loads(lines[-1]) if lines else None
    except ValueError:
        report = None
    if not isinstance(report, dict):
        return {"python": None, "packages": {}, "gpu": {}, "probe_error": f"Could not inspect {python}"}
    report.setdefault("packages", {})
    report.setdefault("gpu", {})
    return report


def amd_cards(root=None):
    """The AMD cards' device folders, sorted."""
    root = DRM_ROOT if root is None else Path(root)
    try:
        names = sorted(name for name in os.listdir(root) if name.startswith("card") and name[4:].isdigit())
    except OSError:
        return []
    cards = []
    for name in names:
        folder = root / name / "device"
        try:
            if (folder / "vendor").read_text().strip() == AMD_VENDOR:
                cards.append(folder)
        except OSError:
            continue
    return cards


def apple_silicon():
    return platform.system() == "Darwin" and platform.machine() == "arm64"


def _same_interpreter(a, b):
    if str(a) == str(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _first_visible(variable):
    entries = os.environ.get(variable, "").split(",")
    return entries[0].strip() or None


def _gpu_without_torch():
    gpu = {}
    index = _first_visible("CUDA_VISIBLE_DEVICES") or "0"
    answer = run_tool(["nvidia-smi", "--id", index, "--query-gpu=name,memory.total",
                       "--format=csv,noheader,nounits"]).strip().splitlines()
    if answer:
        name, _, total = answer[0].partition(",")
        total = total.strip()
        return {"name": name.strip(), "runtime": "cuda", "total_mib": int(total) if total.isdigit() else None}
    cards = amd_cards()
    if cards:
        gpu = {"name": "AMD GPU", "runtime": "rocm"}
        if len(cards) == 1:
            try:
                gpu["total_mib"] = int((cards[0] / "mem_info_vram_total").read_text().strip()) // MIB
            except (OSError, ValueError):
                pass
        return gpu
    if sys.platform == "win32":
        names = run_tool(["powershell", "-NoProfile", "-Command",
                          "(Get-CimInstance Win32_VideoController).Name"], WINDOWS_TOOL_SECONDS).strip().splitlines()
        return {"name": names[0].strip() if names else None}
    return gpu


def _driver(runtime):
    if runtime == "cuda":
        lines = run_tool(["nvidia-smi", "--query-gpu=driver_version", "--format=csv,noheader"]).strip().splitlines()
        return [lines[0].strip()] if lines else []
    if runtime == "musa":
        lines = [line.strip() for line in run_tool(["mthreads-gmi"]).splitlines() if "Driver Version" in line]
        return lines[:1]
    return None


def ram_mib():
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // MIB
    except (ValueError, OSError, AttributeError):
        pass
    if sys.platform == "win32":
        total = run_tool(["powershell", "-NoProfile", "-Command",
                          "(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory"], WINDOWS_TOOL_SECONDS).strip()
        if total.isdigit():
            return int(total) // MIB
    return None


def _checkout():
    """The version-control checkout that holds the worker package, else None.

    The package's folder is the worker folder; the repository may hold the
    worker folder one level down.
    """
    for folder in (PACKAGE.parent, PACKAGE.parent.parent):
        if (folder / ".git").exists():
            return folder
    return None


def _source_state():
    checkout = _checkout()
    if checkout is None:
        return None, None
    revision = run_tool(["git", "-C", str(checkout), "rev-parse", "HEAD"]).strip() or None
    sources = [PACKAGE, PACKAGE.parent / "src"]
    if checkout != PACKAGE.parent:
        sources += [checkout / name for name in ("tunewick", "shared", "tunewick-desktop")]
    paths = [str(path.relative_to(checkout)) for path in sources if path.exists()]
    status = run_tool(["git", "-C", str(checkout), "status", "--porcelain", "--", *paths])
    return revision, bool(status.strip())


def python_source_sha256():
    digest = hashlib.sha256()
    for path in sorted(PACKAGE.rglob("*.py"), key=lambda path: path.relative_to(PACKAGE).as_posix()):
        digest.update(path.relative_to(PACKAGE).as_posix().encode("utf-8"))
        digest.update(b"\0")
        digest.update(path.read_bytes())
    return digest.hexdigest()


def _apple_gpu_name():
    try:
        displays = json.loads(run_tool(["system_profiler", "SPDisplaysDataType", "-json"]) or "{}")
        for entry in displays.get("SPDisplaysDataType") or []:
            name = entry.get("sppci_model") or entry.get("_name")
            if name:
                return name
    except (ValueError, AttributeError, TypeError):
        pass
    return "Apple Silicon"


def detect(args):
    """The device document: machine, memory, GPU, worker environments and source state."""
    apple = apple_silicon()
    audio = environment_report(args.audio_python, "packages" if apple else "gpu")
    ar = audio if _same_interpreter(args.ar_python, args.audio_python) else environment_report(args.ar_python,
                                                                                                 "packages")
    gpu = dict(audio.get("gpu") or {})
    if apple:
        gpu = {"name": _apple_gpu_name(), "runtime": "metal"}
    elif not gpu.get("name"):
        gpu = _gpu_without_torch()
    driver = _driver(gpu.get("runtime"))
    if driver is not None:
        gpu["driver"] = driver
    memory = ram_mib()
    if apple:
        gpu["total_mib"] = memory
    revision, modified = _source_state()
    return {
        "system": platform.system(),
        "os_version": platform.platform(),
        "arch": platform.machine(),
        "ram_mib": memory,
        "gpu": gpu,
        "unified_memory": apple,
        "ar_environment": ar,
        "audio_environment": audio,
        "revision": revision,
        "modified_source": modified,
        "python_source_sha256": python_source_sha256(),
    }


def native_backend(device):
    return "mlx" if device.get("unified_memory") else "pytorch"


def routes(args, device):
    """The one back end this run measures."""
    if getattr(args, "commands", None):
        return ["configured"]
    if args.backend:
        return [args.backend]
    native = native_backend(device)
    if not device.get("unified_memory") and (device.get("gpu") or {}).get("runtime") not in GPU_RUNTIMES:
        log.info("no CUDA, ROCm or MUSA device: the benchmark measures the native programs")
        return ["cpp"]
    first = None
    for bits in BITS:
        try:
            configuration(args, device, native, bits)
            return [native]
        except Unavailable as error:
            first = first or str(error)
    log.warning("The {} audio back end cannot start ({}); measuring the much slower native programs instead",
                native, first)
    return ["cpp"]


def _packages(device, which):
    return (device.get(which) or {}).get("packages") or {}


def language_model_for(backend_name, device):
    if backend_name in ("cpp", "mlx"):
        return backend_name
    if backend_name == "configured":
        return "vllm"
    packages = _packages(device, "ar_environment")
    if "vllm" in packages:
        return "vllm"
    if "torch" in packages:
        return "nanovllm"
    return "cpp"


def vllm_row_weights(models, target, bits, runtime):
    """(folder, scheme) of the checkpoint a vLLM row of `bits` loads, or None."""
    schemes = VLLM_ROW_SCHEMES[bits]
    if bits == 8 and runtime not in FP8_RUNTIMES:
        schemes = ("int8",)
    folders = [Path(target)] if target else [Path(models) / name for name in VLLM_ROW_DIRECTORIES[bits]]
    for folder in folders:
        if not (folder / "config.json").is_file():
            continue
        try:
            scheme = backend.checkpoint_scheme(folder)
        except (OSError, ValueError):
            continue
        if scheme in schemes:
            return folder, scheme
    return None


def program_path(program):
    """The installed native program, else where a package would put it (so it reads as missing)."""
    from ..backend.cpp import engine
    from .. import settings

    try:
        return engine.program_directory(program) / program
    except FileNotFoundError:
        return settings.data_dir() / "cpp" / program


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _start(args, backend_name, bits):
    adjusted = copy.copy(args)
    models = Path(args.models)
    adjusted.backend = backend_name
    adjusted.staged = False
    adjusted.bits = bits
    if args.backend != backend_name:
        adjusted.audio_device = None
    adjusted.lm_backend = {"cpp": "cpp", "mlx": "mlx"}.get(backend_name, "vllm")
    adjusted.target = args.target or str(models / "lm")
    if backend_name == "mlx" and not args.target:
        adjusted.target = str(backend.mlx_language_model(models, bits))
    adjusted.dit = args.dit or str(models / "dit")
    adjusted.decoder = args.decoder or str(models / "decoder")
    return adjusted


class _Plan:
    """What one configuration needs and says about itself, filled by back end."""

    def __init__(self, adjusted, launch_target):
        self.args = adjusted
        self.launch_target = launch_target
        self.environment = {}
        self.required = []
        self.metadata = {}
        self.programs = []
        self.budget = None


def _gguf(plan, models, bits, native_audio):
    gguf = Path(models) / "gguf"
    plan.args.lm_backend = "cpp"
    weights = gguf / backend.CONVERTED_LM[bits]
    plan.metadata.update(format=GGUF_LABEL[bits], weights=str(weights))
    drafter = backend.converted_drafter(gguf, bits)
    plan.metadata["drafter"] = None if drafter is None else str(drafter)
    if native_audio:
        plan.programs += [program_path("tunewick-lm"), program_path("tunewick-audio")]
        files = [gguf / name for name in ("lm.gguf", "dit.gguf", "decoder.gguf")]
        plan.required += plan.programs + [weights] + files
        plan.metadata.update(dit=str(files[1]), decoder=str(files[2]))
    else:
        plan.programs.append(program_path("tunewick-lm"))
        plan.required += [weights] + plan.programs + [Path(plan.args.dit) / "config.json",
                                                      Path(plan.args.decoder) / "config.json"]
        plan.metadata.update(dit=plan.args.dit, decoder=plan.args.decoder)


def _framework_weights(plan):
    args = plan.args
    target = Path(args.target)
    plan.metadata["weights"] = str(target / "model.safetensors")
    drafter = Path(args.drafter) if args.drafter else None
    plan.metadata["drafter"] = str(drafter) if drafter is not None and drafter.exists() else None
    plan.metadata.update(dit=args.dit, decoder=args.decoder)
    plan.required += [target / "model.safetensors", target / "loop" / "weights.safetensors",
                      Path(args.dit) / "weights.safetensors", Path(args.decoder)]


def _mlx(plan, device, bits):
    ar, audio = _packages(device, "ar_environment"), _packages(device, "audio_environment")
    if not all(name in ar for name in MLX_PACKAGES) or "mlx" not in audio:
        raise Unavailable(NO_MLX)
    plan.args.drafter = plan.args.drafter or str(Path(plan.args.models) / "drafter")
    plan.metadata["format"] = MLX_LABEL[bits]
    _framework_weights(plan)
    plan.required.append(Path(plan.args.drafter) / "model.safetensors")


def _vllm(plan, device, bits):
    args = plan.args
    gpu = device.get("gpu") or {}
    found = vllm_row_weights(args.models, plan.launch_target, bits, gpu.get("runtime"))
    if found is None:
        folders = ", ".join(str(Path(args.models) / name) for name in VLLM_ROW_DIRECTORIES[bits])
        raise Unavailable(f"No installed {WIDTH_LABEL[bits]} LM checkpoint in {folders}")
    folder, scheme = found
    args.target = str(folder)
    args.bits = None
    plan.metadata["format"] = "compressed-tensors " + backend.SCHEME_LABEL[scheme]
    _framework_weights(plan)
    total = gpu.get("total_mib")
    if total is not None:
        cache, share = vllm_budget.budget(total * MIB)
        if args.kv_cache_memory_bytes is not None:
            cache = min(cache, args.kv_cache_memory_bytes)
        if args.gpu_memory_utilization is not None:
            share = args.gpu_memory_utilization
        args.kv_cache_memory_bytes, args.gpu_memory_utilization = cache, share
        plan.budget = (cache, share)
        if total <= 12 * 1024:
            plan.environment["TUNEWICK_LOW_VRAM"] = "1"
            if total <= 10 * 1024 and not args.drafter:
                plan.environment["TUNEWICK_SPLIT_VOCAB"] = "1"


def _nanovllm(plan, bits):
    args = plan.args
    plan.args.lm_backend = "nanovllm"
    plan.metadata["format"] = WIDTH_LABEL[bits]
    if bits != 16:
        wanted = f"int{bits}"
        candidates = list(dict.fromkeys([str(args.target), str(Path(args.models) / f"lm-int{bits}")]))
        for folder in candidates:
            if not (Path(folder) / "config.json").is_file():
                continue
            try:
                packed = backend.checkpoint_scheme(folder) == wanted
            except (OSError, ValueError):
                packed = False
            if packed:
                args.target = folder
                args.bits = None
                plan.metadata["format"] = f"compressed-tensors {WIDTH_LABEL[bits]}"
                break
    _framework_weights(plan)


def _pytorch(plan, device, bits):
    gpu = (device.get("audio_environment") or {}).get("gpu") or {}
    if gpu.get("runtime") not in GPU_RUNTIMES:
        raise Unavailable(NO_TORCH_GPU)
    runtime = language_model_for("pytorch", device)
    if runtime == "vllm":
        _vllm(plan, device, bits)
    elif runtime == "nanovllm":
        _nanovllm(plan, bits)
    else:
        _gguf(plan, plan.args.models, bits, native_audio=False)


def configuration(args, device, backend_name, bits):
    """(adjusted launch arguments, environment for the precision group, metadata), or `Unavailable`."""
    plan = _Plan(_start(args, backend_name, bits), args.target)
    if backend_name == "configured":
        # the commands file decides; one that names only the language model gets the launch's audio process
        plan.args.backend = args.backend
        plan.metadata = {"format": "configured", "commands": args.commands}
        return plan.args, plan.environment, plan.metadata
    if backend_name == "cpp":
        _gguf(plan, args.models, bits, native_audio=True)
    elif backend_name == "mlx":
        _mlx(plan, device, bits)
    elif backend_name == "pytorch":
        _pytorch(plan, device, bits)
    else:
        raise Unavailable(f"Unknown benchmark back end {backend_name}")
    for path in plan.required:
        if not Path(path).exists():
            raise Unavailable(f"Missing {path}")
    return plan.args, plan.environment, _metadata(plan)


def _metadata(plan):
    args = plan.args
    metadata = plan.metadata
    done = {"format": metadata["format"], "weights": metadata["weights"],
            "weight_bytes": os.path.getsize(metadata["weights"]), "drafter": metadata.get("drafter"),
            "dit": metadata.get("dit"), "decoder": metadata.get("decoder")}
    for key, folder in (("target_config_sha256", args.target), ("dit_config_sha256", args.dit),
                        ("decoder_config_sha256", args.decoder)):
        config = Path(folder) / "config.json" if folder else None
        if config is not None and config.is_file():
            done[key] = _sha256(config)
    if plan.budget is not None:
        done["kv_cache_bytes"], done["gpu_utilization"] = plan.budget
    if plan.programs:
        done["executables"] = {Path(program).name: _sha256(program) for program in plan.programs}
    seen = dict(os.environ)
    seen.update(plan.environment)
    done["environment"] = {name: seen[name] for name in ENVIRONMENT_KEYS if name in seen}
    return done
