"""Song requests and assignments of the model worker.

`Songs` turns song requests into normalised assignments (`normalize`,
`normalize_next`), runs the group the service assigns on an execute thread
(`start`) and cancels it (`cancel`), proves a stored song's files
(`validate`), pages through songs of the older layout (`legacy_metadata`)
and forks retakes (`retake`). The running computations live in the
executor's `executions`, guarded by its `lock`.
"""

import hashlib
import json
import os
import threading

from . import audio_output, optional
from .host.logging_setup import get_logger
from .options import resolve_seed, validate_options
from .paths import checked_id, version_folder
from .protocol import error_text, fields
from .session import BYTES_PER_FRAME, FINAL_STATUSES, Computation, Session

log = get_logger("engine")

LEGACY_PAGE = 32


def _present(value):
    return value not in (None, "", False)


def canonical(value):
    """JSON with sorted keys, ", " and ": " separators and non-ASCII escaped."""
    return json.dumps(value, sort_keys=True, separators=(", ", ": "), ensure_ascii=True)


def digest(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _discard(message):
    pass


class Songs:
    def __init__(self, executor):
        self.executor = executor

    # normalise

    def normalize(self, data):
        executor = self.executor
        values = fields(data)
        plan_only = values.get("music") is False and values.get("abc") is False
        if executor.whole_song and (plan_only or _present(values.get("plan_caption"))
                                    or _present(values.get("plan_caption_prompt"))):
            raise ValueError("Plan editing requires Brevix")
        if _present(values.get("reference_id")) and not executor.orv_dit:
            raise ValueError("Direct source audio requires Orvane 1.5. Use a score for Brevix or YuE2")
        if executor.whole_song:
            assignment = self._family_normalize(values)
        else:
            assignment = self._normalize_brevix(values)
        options = assignment["options"]
        options.pop("lora", None)
        adapter = executor.document().get("lora")
        if adapter:
            options["lora"] = adapter
            assignment["model_revision"]["lora"] = adapter
            assignment["group_key"] = digest(assignment["group_key"] + canonical(adapter))
        return assignment

    def _normalize_brevix(self, values):
        from .lm import loop_config

        args = self.executor.args
        values = dict(values)
        values["fixed_window"] = bool(args.fixed_window)
        options = validate_options(values)
        info = self.executor.document()
        depth = info.get("loop_depth")
        if depth is None and not args.commands:
            depth = loop_config.loop_depth()
        precision = info.get("brevix_precision")
        revision = {"precision": precision}
        if depth is not None:
            revision["loop_depth"] = depth
            options["loop_depth"] = depth
        if precision:
            options["brevix_precision"] = precision
        key = digest(canonical([options["sampling"], options["concurrency"], precision]))
        batch = values.get("batch")
        count = 1 if batch in (None, "") else int(batch)
        return {
            "options": options,
            "batch_count": count or 1,
            "schema": 1,
            "model_revision": revision,
            "group_key": key,
            "capacity": min(options["concurrency"], int(info.get("max_batch") or 1)),
        }

    def _family_normalize(self, values):
        executor = self.executor
        if executor.audiocpp:
            audiocpp = optional.family("audiocpp", "backend.audiocpp")
            pipeline = executor.pipeline
            if pipeline is not None and hasattr(pipeline, "normalize"):
                return pipeline.normalize(values)
            return audiocpp.normalize(values)
        if executor.orv10:
            return optional.family("orvane-1.0", "backend.orv10.pipeline").normalize(values)
        if executor.yue2:
            return optional.family("yue2", "backend.yue2.pipeline").normalize(values)
        orv15 = optional.family("orvane-1.5", "backend.orv15.pipeline")
        return orv15.normalize(values, executor.args.orv_lm, executor.orv_dit, executor.root, executor.orv_vae)

    def normalize_next(self, data):
        data = fields(data)
        values = fields(data["input"])
        seed = resolve_seed(values.get("seed"))
        # a given seed s gives s, s+1, …; a random one moves only when it collides
        if seed == data["first_seed"]:
            seed += int(data["index"])
        return self.normalize(dict(values, seed=seed))

    # assignments

    def start(self, data):
        executor = self.executor
        jobs = fields(data)["jobs"]
        if not isinstance(jobs, list) or not all(isinstance(job, dict) for job in jobs):
            raise TypeError("jobs must be a list of objects")
        if not jobs:
            raise ValueError("An assignment needs at least one song")
        with executor.lock:
            if executor.readiness() != "ready" or executor.pipeline is None:
                raise ValueError("Models are not ready")
            if executor.executions:
                raise ValueError("Executor already has an assignment")
            log.info("starting an assignment of {} song(s)", len(jobs))
            computations = []
            for job in jobs:
                computation = Computation(executor.root, job["id"], job["attempt"], job["options"],
                                          executor.publish, job.get("elapsed") or 0)
                if job.get("checkpoint"):
                    computation.load(job["checkpoint"]).drop_uncommitted()
                computations.append(computation)
            for computation, job in zip(computations, jobs):
                computation.cancelled.clear()
                if job.get("cancel"):
                    computation.request_cancel()
            executor.executions = {computation.id: computation for computation in computations}
            thread = threading.Thread(target=self._execute, args=(computations,), name="execute", daemon=True)
            executor.thread = thread
            thread.start()
        return {"accepted": True}

    def _execute(self, computations):
        executor = self.executor
        try:
            log.info("assignment: {} song(s), seeds {}", len(computations),
                     ", ".join(str(c.options.get("seed")) for c in computations))
            if len(computations) > 1:
                executor.pipeline.run_group(computations)
            else:
                executor.pipeline.run(computations[0])
        except Exception as error:
            log.error("assignment failed: {}", error)
            for computation in computations:
                with computation.lock:
                    computation.status = "failed"
                    try:
                        computation.emit("error", message=error_text(error))
                    except Exception as failure:
                        log.error("could not report the failure of song {}: {}", computation.id[:8], failure)
        finally:
            with executor.lock:
                executor.executions = {}
            for computation in computations:
                with computation.lock:
                    if not computation.finished:
                        computation.finished = True
                        status = computation.status
                        computation.fact("finished", outcome=status if status in FINAL_STATUSES else "failed")
            executor.publish({"version": 1, "kind": "idle"})

    def cancel(self, data):
        data = fields(data)
        executor = self.executor
        with executor.lock:
            running = executor.executions.get(data.get("id"))
            if running is not None and getattr(running, "attempt", None) == data.get("attempt"):
                running.request_cancel()
        return {"accepted": True}

    def cancel_all(self):
        executor = self.executor
        with executor.lock:
            running = list(executor.executions.values())
        for session in running:
            session.request_cancel()

    # song files

    def validate(self, data):
        data = fields(data)
        root = self.executor.root
        song = checked_id(data["id"])
        folder = version_folder(root, song)
        try:
            if data.get("checkpoint"):
                if not folder.is_dir():
                    return {"missing": True}
                # restoring proves the checkpoint, the latent and the audio length
                computation = Computation(root, song, data["attempt"], data["options"], _discard,
                                          data.get("elapsed") or 0)
                computation.load(data["checkpoint"])
            elif fields(data["options"]).get("upload"):
                size = os.path.getsize(folder / "audio.f32")
                if size != audio_output.frame_count(data, "samples") * BYTES_PER_FRAME:
                    raise ValueError("stored PCM length does not match the saved cursor")
            else:
                # A song that ended before its first checkpoint (it failed, or
                # the service stopped under it) keeps only its committed audio:
                # usable while the audio file still holds every frame of it.
                committed = audio_output.frame_count(data, "samples")
                if committed == 0:
                    return {"missing": not folder.is_dir()}
                if os.path.getsize(folder / "audio.f32") < committed * BYTES_PER_FRAME:
                    return {"missing": True}
        except FileNotFoundError:
            return {"missing": True}
        return {"missing": False}

    def legacy_metadata(self, data):
        after = fields(data).get("after") or ""
        if not isinstance(after, str):
            raise TypeError("after must be a folder name")
        found = sorted(path for path in self.executor.root.glob("*/state.npz") if path.parent.name > after)
        records = []
        for path in found[:LEGACY_PAGE]:
            try:
                header = Session.saved_metadata(path)
                updated = path.stat().st_mtime
            except Exception as error:
                log.warning("skipped the unreadable older song {}: {}", path.parent.name, error)
                continue
            if not isinstance(header, dict):
                continue
            header["state"] = None
            header["updated"] = updated
            records.append(header)
        following = found[LEGACY_PAGE - 1].parent.name if len(found) > LEGACY_PAGE else None
        return {"records": records, "next": following}

    def retake(self, data):
        executor = self.executor
        data = fields(data)
        spec = fields(data["source"])
        branch_id = checked_id(data["id"])
        attempt = checked_id(data["attempt"], "attempt")
        seed = data["seed"]
        with executor.lock:
            source = executor.executions.get(spec["id"])
        if not isinstance(source, Computation):
            source = Computation(executor.root, spec["id"], spec["attempt"], spec["options"], executor.publish,
                                 spec.get("elapsed") or 0)
            if spec.get("checkpoint"):
                source.load(spec["checkpoint"])
        with source.lock:
            source.branch_spec = (branch_id, attempt)
            try:
                if "abc_prefix" in data:
                    branch = source.fork_score(executor.root, seed, data["abc_prefix"])
                    if "music" in data:
                        with branch.lock:
                            branch.options["music"] = bool(data["music"])
                            branch.save()
                else:
                    branch = source.fork(executor.root, seed, data["seconds"])
            finally:
                source.branch_spec = None
        return {"options": branch.options, "checkpoint": branch.checkpoint.name, "samples": branch.timeline.committed}
