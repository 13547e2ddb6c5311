"""The benchmark's fixed songs and the one sampling recipe they all run with.

A suite file (`suite-v3.json`, the default four songs, and `suite-v2.json`,
the ten-song suite a custom run chooses from) names its songs by their id in
the built-in example catalogue and stores the SHA-256 of its samples with
their captions and lyrics: a changed prompt text would make a new run
incomparable with every saved one, so loading refuses it.
"""

import copy
import hashlib
import json
from pathlib import Path

from ..options import validate_options

FOLDER = Path(__file__).resolve().parent
DEFAULT_SUITE = FOLDER / "suite-v3.json"
FULL_SUITE = FOLDER / "suite-v2.json"
CATALOGUE = FOLDER.parent / "data" / "examples.json"
CHANGED = "The profile prompts have changed since this suite was published"

RECIPE = {
    "abc": True,
    "music": True,
    "fixed_window": True,
    "redo": 16,
    "sampler": "ab3",
    "steps": 15,
    "cfg_scale": 1.0,
    "score_batch": 4,
    "sampling": {
        "plan": {"temperature": 1.0, "top_k": 30, "top_p": 0.9, "penalty": 1.0, "window": 0},
        "abc": {"temperature": 0.7, "top_k": 30, "top_p": 0.9, "penalty": 1.005, "window": 100},
        "music": {"temperature": 1.0, "top_k": 100, "top_p": 0.95, "penalty": 1.2, "window": 50},
    },
}
WARMUP = {"caption": "Solo piano instrumental", "duration": 8, "seed": 831001}
WARMUP_KEY = "warmup"


def digest(samples):
    """SHA-256 of the samples as sorted-key JSON with no white space and the text as itself."""
    text = json.dumps(samples, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _read(path):
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def load_suite(path=DEFAULT_SUITE, catalogue=CATALOGUE):
    """The suite with each sample's caption and lyrics; refuses one whose prompts changed."""
    suite = _read(path)
    examples = {example["id"]: example for example in _read(catalogue)}
    for sample in suite["samples"]:
        example = examples.get(sample["example_id"])
        if example is None:
            raise ValueError(f"The example catalogue has no example {sample['example_id']}")
        sample["caption"] = example["caption"]
        sample["lyrics"] = example["lyrics"]
    if digest(suite["samples"]) != suite["sha256"]:
        raise ValueError(CHANGED)
    return suite


def subset(full, ids):
    """The ten-song suite cut to `ids`, in suite order, with its own name and digest."""
    suite = copy.deepcopy(full)
    wanted = set(ids)
    suite["samples"] = [sample for sample in suite["samples"] if sample["id"] in wanted]
    kept = [sample["id"] for sample in suite["samples"]]
    suite["name"] = "Reference songs / " + ", ".join(kept)
    suite["sha256"] = digest(suite["samples"])
    return suite


def for_selection(selection, default=None, full=None):
    """The suite a run uses: the default one unless a selection names other songs."""
    default = load_suite() if default is None else default
    if selection is None:
        return default
    ids = [sample["id"] for sample in default["samples"]]
    if list(selection.get("samples") or []) == ids:
        return default
    return subset(load_suite(FULL_SUITE) if full is None else full, selection.get("samples") or [])


def song_options(sample, mode, concurrency):
    """The validated options of one suite song in a row; no duration: the plan decides."""
    values = copy.deepcopy(RECIPE)
    values.update(caption=sample["caption"], lyrics=sample["lyrics"], seed=sample["seed"],
                  streaming=mode == "stream", concurrency=concurrency)
    if sample.get("language"):
        values["language"] = sample["language"]
    options = validate_options(values)
    options["profile_timing"] = True
    return options


def warmup_options():
    values = copy.deepcopy(RECIPE)
    values.update(WARMUP, lyrics="", streaming=True, concurrency=1)
    options = validate_options(values)
    options["profile_timing"] = True
    return options


def recipe():
    """Every song's starting options: the recipe validated with caption "profile" and seed 0."""
    values = copy.deepcopy(RECIPE)
    values.update(caption="profile", seed=0)
    return validate_options(values)
