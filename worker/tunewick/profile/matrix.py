"""The rows of a benchmark and which of them a run measures.

One back end gives 18 rows: bits 4, 8, 16, then mode "stream" and "whole",
then concurrency 1, 2 and 4, numbered in that order; the `configured` back
end (a commands file decides the model processes) gives 6 with `bits`
null. A quick run measures one row, a full run all of them, a custom run
those its selection names. The skip rule keeps a run from loading rows
that an earlier out-of-memory failure already rules out.
"""

from .. import backend
from .device import BITS, GGUF_LABEL, WIDTH_LABEL, Unavailable, configuration, language_model_for, vllm_row_weights

MODES = ("stream", "whole")
LEVELS = (1, 2, 4)
# Stages whose out-of-memory failure rules out every later row of the back end.
LOADING_STAGES = ("lm_load", "warmup_ar")


def precision_label(backend_name, bits, device, args):
    """The label of a row's width as this machine runs it."""
    if backend_name == "configured":
        return "configured"
    if language_model_for(backend_name, device) == "cpp":
        return GGUF_LABEL[bits]
    if backend_name == "pytorch":
        found = vllm_row_weights(args.models, None, bits, (device.get("gpu") or {}).get("runtime"))
        if found is not None:
            return backend.SCHEME_LABEL[found[1]]
    return WIDTH_LABEL[bits]


def matrix(backends, device, args):
    rows = []
    for name in backends:
        for bits in ((None,) if name == "configured" else BITS):
            label = precision_label(name, bits, device, args)
            for mode in MODES:
                for concurrency in LEVELS:
                    rows.append({"index": len(rows), "backend": name, "bits": bits, "precision": label, "mode": mode,
                                 "concurrency": concurrency, "status": "pending", "samples": []})
    return rows


def _renumber(rows):
    for index, row in enumerate(rows):
        row["index"] = index
    return rows


def choose(rows, selection, full, args, device):
    """The rows of this run, numbered from 0."""
    if selection is not None:
        return _renumber([row for row in rows if row["bits"] in selection["bits"] and row["mode"] in
                          selection["modes"] and row["concurrency"] in selection["concurrency"]])
    if full:
        return rows
    quick = [row for row in rows if row["mode"] == "stream" and row["concurrency"] == 1]
    for row in quick:
        try:
            configuration(args, device, row["backend"], row["bits"])
        except Unavailable:
            continue
        return _renumber([row])
    return _renumber(quick[:1])


def skip_reason(row, failures):
    """Why a remembered out-of-memory failure rules this row out, else None.

    `failures` are (failed row, stage) pairs in the order they happened. A
    failure while loading the language model or warming it rules out the
    back end's later rows; one in the music tokens rules out more bits at
    concurrency 1 and, in the same mode, as many songs together or more.
    """
    for failed, stage in failures:
        if failed["backend"] != row["backend"]:
            continue
        if stage in LOADING_STAGES:
            hit = True
        elif stage == "ar":
            more_bits = (row["bits"] or 0) > (failed["bits"] or 0)
            hit = (failed["concurrency"] == 1 and more_bits) or (
                failed["mode"] == row["mode"] and row["concurrency"] >= failed["concurrency"])
        else:
            hit = False
        if hit:
            return f"OOM in group {failed['index'] + 1} ({stage})"
    return None


def precision_groups(rows):
    """Runs of consecutive rows with the same back end and bits."""
    groups = []
    for row in rows:
        if groups and (groups[-1][0]["backend"], groups[-1][0]["bits"]) == (row["backend"], row["bits"]):
            groups[-1].append(row)
        else:
            groups.append([row])
    return groups
