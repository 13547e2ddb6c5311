"""Where the job threads of a group meet so that their stage requests decode in batches.

Each job of a group runs the stages on its own thread and hands every
sampling round to `decode`, which blocks until a result is delivered. The
group's driver thread takes batches with `next_batch`: the waiting requests
of the earliest stage that share one sampling, once every job that has not
finished is waiting, so that no batch leaves out a job about to ask.

Threading: `decode` and `finish` are called on job threads, `next_batch`
and `deliver` on the driver thread; one condition guards the queue.
"""

import threading

STAGE_ORDER = ("plan", "abc", "music")


class _Slot:
    def __init__(self, request):
        self.request = request
        self.done = False
        self.result = None


class RowGroup:
    """Where a group's job threads meet so that their stage requests decode in batches."""

    def __init__(self, size):
        self.size = size
        self._cond = threading.Condition()
        self._waiting = []
        self._finished = 0

    def decode(self, request):
        slot = _Slot(request)
        with self._cond:
            self._waiting.append(slot)
            self._cond.notify_all()
            while not slot.done:
                self._cond.wait()
        if isinstance(slot.result, BaseException):
            raise slot.result
        return slot.result

    def finish(self):
        with self._cond:
            self._finished += 1
            self._cond.notify_all()

    def next_batch(self):
        """The next batch of slots, or None when every job is done."""
        with self._cond:
            while len(self._waiting) + self._finished < self.size:
                self._cond.wait()
            if not self._waiting:
                return None
            stage = min((slot.request["stage"] for slot in self._waiting), key=STAGE_ORDER.index)
            sampling = next(slot.request["sampling"] for slot in self._waiting if slot.request["stage"] == stage)
            batch = [slot for slot in self._waiting
                     if slot.request["stage"] == stage and slot.request["sampling"] == sampling]
            self._waiting = [slot for slot in self._waiting if slot not in batch]
            return batch

    def deliver(self, batch, results):
        with self._cond:
            for slot, result in zip(batch, results):
                slot.result = result
                slot.done = True
            self._cond.notify_all()
