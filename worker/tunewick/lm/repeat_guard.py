"""The music stage's guard against a sampler stuck on one token.

A sampler that writes one id over and over never reaches the end marker,
and every id it writes would become audio. `RepeatGuard` holds back the
trailing run of one id; a run as long as `repeat_limit` allows trips the
guard, which stops the stage with the run unreleased, so the stage can go
on from before it.

Threading: a guard belongs to one job's music stage and is called on that
job's thread only.
"""

REPEAT_LIMIT = 16
REPEAT_LIMIT_UNPENALIZED = 250


def repeat_limit(sampling):
    """How long a run of one id may grow before the music stage is stopped."""
    penalised = float(sampling.get("penalty", 1.0)) > 1 and int(sampling.get("window", 0)) > 0
    return REPEAT_LIMIT if penalised else REPEAT_LIMIT_UNPENALIZED


class RepeatGuard:
    """Holds back the music stage's trailing run of one id.

    Held ids never reach the DiT, so a stage stopped by the guard leaves no
    rendered audio past what was released. Used as the runtime's cancel:
    once tripped it reports a cancel and drops further deltas.
    """

    def __init__(self, limit, emitted, emit, cancel, first, last, stage="music"):
        self.limit = limit
        self.emitted = emitted
        self.emit = emit
        self.cancel = cancel
        self.first = first
        self.last = last
        self.stage = stage
        self.held = []
        self.tripped = False

    def _codes(self, ids):
        return [token - self.first for token in ids if self.first <= token <= self.last]

    def _release(self, ids):
        if not ids:
            return
        self.emitted += len(ids)
        self.emit("delta", stage=self.stage, ids=ids, music_tokens=self._codes(ids))

    def delta(self, fields):
        if self.tripped:
            return
        released = []
        for token in fields.get("ids") or []:
            if self.held and token != self.held[0]:
                released.extend(self.held)
                self.held = []
            self.held.append(token)
            if len(self.held) >= self.limit:
                self.tripped = True
                break
        self._release(released)

    def exists(self):
        return self.tripped or self.cancel.exists()

    def flush(self):
        held, self.held = self.held, []
        self._release(held)

    def rewind(self, state):
        """Cut the state back to what was released; returns (id, run length)."""
        dropped = state["ids"][self.emitted:]
        del state["ids"][self.emitted:]
        codes = len(self._codes(dropped))
        if codes:
            del state["music_tokens"][len(state["music_tokens"]) - codes:]
        run = (self.held[0] if self.held else None, len(self.held))
        self.held = []
        return run
