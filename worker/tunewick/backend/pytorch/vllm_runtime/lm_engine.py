"""The vLLM engine behind the vLLM runtime, seen through one narrow interface.

The runtime (`lm`) asks an engine for exactly four things:

- `stream(request_id, prompt_ids, params)`: an iterator of `Output`, one
  per engine step of that request, each with the ids new in that step.
  Closing the iterator early aborts that request only.
- `pause()` / `resume()`: hold the whole engine with its requests, their
  sampler state and their KV cache kept, and let it go on.
- `close()`: shut the engine down.

`params` is a plain mapping of sampling parameters (vLLM's `SamplingParams`
keywords); the engine builds vLLM's object itself, so the runtime's request
logic needs no vLLM to be tested.

`AsyncEngine` runs vLLM's asynchronous engine on one event loop on a daemon
thread named "vllm-loop": the engine is created there, and every call of a
job thread is submitted to that loop and waited for. `SyncEngine` steps a
plain engine on the calling thread (tests; one song at a time).

Threading: `AsyncEngine` may be called from any number of job threads; a
`SyncEngine` from one thread only.
"""

import asyncio
import queue
import threading
from dataclasses import dataclass
from typing import Any

LOOP_THREAD = "vllm-loop"
CLOSE_JOIN_SECONDS = 5.0
_END = object()


@dataclass
class Output:
    """One engine step of one request."""

    ids: list
    finished: bool
    finish_reason: Any = None
    stop_reason: Any = None
    cached: Any = None


def sampling_params(params):
    """vLLM's sampling parameters for a mapping of them, returning only the ids new in each step."""
    from vllm import SamplingParams
    from vllm.sampling_params import RequestOutputKind

    return SamplingParams(**params, output_kind=RequestOutputKind.DELTA)


def _output(result):
    """An `Output` of one vLLM request output."""
    completion = result.outputs[0]
    return Output(list(completion.token_ids), bool(result.finished), completion.finish_reason,
                  completion.stop_reason, getattr(result, "num_cached_tokens", None))


class AsyncEngine:
    """vLLM's asynchronous engine on its own event-loop thread."""

    def __init__(self, options):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self._run_loop, name=LOOP_THREAD, daemon=True)
        self.thread.start()
        self.engine = self._call(self._create(options))

    def _run_loop(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def _call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result()

    @staticmethod
    async def _create(options):
        from vllm import AsyncEngineArgs
        from vllm.v1.engine.async_llm import AsyncLLM

        return AsyncLLM.from_engine_args(AsyncEngineArgs(**options))

    async def _consume(self, request_id, prompt_ids, params, outputs):
        try:
            async for result in self.engine.generate({"prompt_token_ids": list(prompt_ids)}, sampling_params(params),
                                                     request_id):
                outputs.put(_output(result))
        except BaseException as error:  # the job thread raises it
            outputs.put(error)
        finally:
            outputs.put(_END)

    def stream(self, request_id, prompt_ids, params):
        outputs = queue.Queue()
        consumer = asyncio.run_coroutine_threadsafe(self._consume(request_id, prompt_ids, params, outputs), self.loop)
        finished = False
        try:
            while True:
                item = outputs.get()
                if item is _END:
                    return
                if isinstance(item, BaseException):
                    raise item
                finished = item.finished
                yield item
        finally:
            if not finished:
                consumer.cancel()
                self._call(self.engine.abort(request_id))

    def pause(self):
        self._call(self.engine.pause_generation(mode="keep", clear_cache=False))

    def resume(self):
        self._call(self.engine.resume_generation())

    def close(self):
        async def shutdown():
            self.engine.shutdown()

        try:
            self._call(shutdown())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(CLOSE_JOIN_SECONDS)
            if not self.thread.is_alive():
                self.loop.close()


class SyncEngine:
    """A plain vLLM engine stepped by the calling thread."""

    def __init__(self, options):
        from vllm import EngineArgs, LLMEngine

        self.engine = LLMEngine.from_engine_args(EngineArgs(**options))

    def stream(self, request_id, prompt_ids, params):
        self.engine.add_request(request_id, {"prompt_token_ids": list(prompt_ids)}, sampling_params(params))
        finished = False
        try:
            while not finished and self.engine.has_unfinished_requests():
                for result in self.engine.step():
                    if result.request_id != request_id:
                        continue
                    output = _output(result)
                    finished = output.finished
                    yield output
        finally:
            if not finished:
                self.engine.abort_request([request_id])

    def pause(self):
        # nothing decodes between two steps of the one thread that steps it
        pass

    def resume(self):
        pass

    def close(self):
        self.engine = None
