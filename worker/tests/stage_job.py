"""What a language-model runtime's `sample` is handed besides the model, for the tests that call it.

`sample(state, seed, limit, cancel, emit)` reads the job's cancel flag once
per token through `cancel.exists()` and reports through `emit(kind,
**fields)`. `Cancel` stands in for the flag file: never set, set from the
start (`after=0`), or set from the check after `after` checks, so that a
test stops a stage at an exact token; lowering `after` to 0 sets it at once.
`recorder()` makes an emit that keeps what it was told, in order.
"""


class Cancel:
    def __init__(self, after=None):
        self.after = after
        self.calls = 0

    def exists(self):
        self.calls += 1
        return self.after is not None and self.calls > self.after


def recorder():
    """(the list the emit fills with (kind, fields) pairs, the emit)."""
    told = []
    return told, lambda kind, **fields: told.append((kind, fields))
