"""Speculative rounds: the drafter proposes a block, the target verifies it in one pass.

A round is exact. A greedy round commits the tokens one-at-a-time greedy
decoding would; a sampled round commits tokens drawn from the target's own
truncated distribution (standard speculative sampling). The block width
changes the cost of a round, never what it produces.

The anchor is the token the previous round drew and the target has not run
yet; the last committed token of a round is the next round's anchor.
"""

import torch


def _finish(runner, drafter, anchor, tokens, accepted, taps, order):
    runner.commit(accepted + 1, [anchor] + tokens)
    # the verify pass already tapped the anchor and the accepted drafts
    drafter.append(drafter.tap_features(taps, order)[:accepted + 1])


def greedy_round(runner, drafter, anchor, count=None, taps=None):
    """(committed token ids, accepted drafts, proposed drafts) of one greedy round."""
    order = drafter.taps
    taps = drafter.tap_buffer(order) if taps is None else taps
    tokens, rows, _ = drafter.draft(anchor, lambda logits: (int(torch.argmax(logits)), None), count)
    # row i scores the token after block position i: draft i, and after the last draft the bonus token
    best = runner.verify([anchor] + tokens, taps).argmax(dim=-1).tolist()
    accepted = 0
    while accepted < len(tokens) and rows[accepted] == best[accepted]:
        accepted += 1
    committed = tokens[:accepted] + [drafter.token_of(best[accepted])]
    _finish(runner, drafter, anchor, tokens, accepted, taps, order)
    return committed, accepted, len(tokens)


def sampled_round(runner, drafter, anchor, probs, sample, count=None, taps=None):
    """One round of speculative sampling; `probs` turns logits rows into truncated distributions
    over the scored rows and `sample` draws one row index from a distribution."""
    order = drafter.taps
    taps = drafter.tap_buffer(order) if taps is None else taps

    def choose(logits):
        distribution = probs(logits)
        return sample(distribution), distribution

    tokens, rows, drafted = drafter.draft(anchor, choose, count)
    target = probs(runner.verify([anchor] + tokens, taps))
    accepted = 0
    for index, row in enumerate(rows):
        ratio = target[index, row] / torch.clamp(drafted[index][row], min=1e-9)
        if not bool(torch.rand((), device=target.device) < torch.clamp(ratio, max=1.0)):
            break
        accepted = index + 1
    if accepted < len(tokens):
        residual = torch.clamp(target[accepted] - drafted[accepted], min=0)
        following = drafter.token_of(sample(residual / torch.clamp(residual.sum(), min=1e-9)))
    else:
        following = drafter.token_of(sample(target[len(tokens)]))
    committed = tokens[:accepted] + [following]
    _finish(runner, drafter, anchor, tokens, accepted, taps, order)
    return committed, accepted, len(tokens)
