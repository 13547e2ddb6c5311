"""Loading the product's looped language model and its draft model on MLX, and decoding one request.

`LoopLMRuntime(target, drafter)` loads the target folder through mlx-lm
with the looped model file (`brevix_loop`), wraps it in mlx-dspark's
`Target`, loads the RIduve draft model of the loop depth (the
`DraftCheckpoint` of the folder) at the target's width, installs the
sampled-round patches and checks the music tokens. Everything is published
together only after all of it was built, so a failed load leaves no
half-loaded model.

`select_head(stage)` restricts what the target (and the draft model) score
in a stage; `generate_one` decodes one request with or without drafts.

Threading: every call runs on the language-model process's one decoding
thread.
"""

from pathlib import Path

from ...host.loading import model_load
from ...lm import loop_config
from ...lm.contract import stop_token_ids, validate_music_tokenizer
from ...lm.stages import STOPS

GROUP = 64
TEXT_END = "<|endoftext|>"


def text_limit(tokenizer):
    """The first id the score may not emit: control tokens and music tokens lie at and above it."""
    return tokenizer.convert_tokens_to_ids(TEXT_END)


def _quantisable(path, module):
    import mlx.nn as nn

    return isinstance(module, (nn.Linear, nn.Embedding)) and module.weight.shape[-1] % GROUP == 0


class LoopLMRuntime:
    def __init__(self, target, drafter):
        self.target_path = Path(target)
        self.checkpoint = loop_config.DraftCheckpoint(target, drafter, loop_config.loop_depth())
        self._forget()

    def _forget(self):
        self.model = self.tokenizer = self.target = self.drafter = None
        self.first = self.last = None
        self.vocabulary = None
        self.stops = None
        self.limit = None

    def load_models(self, bits):
        import mlx.core as mx
        import mlx.nn as nn
        import mlx_lm
        from mlx_dspark import Target, load_drafter

        from .. import mlx_checkpoint_bits
        from . import brevix_loop, sampled_round

        stored = mlx_checkpoint_bits(self.target_path, bits)
        self._forget()
        mx.clear_cache()
        with model_load("Language model", self.target_path):
            model, tokenizer = mlx_lm.load(str(self.target_path), tokenizer_config={"trust_remote_code": True},
                                           model_config={"model_file": brevix_loop.__file__,
                                                         "checkpoint": str(self.target_path)})
            if stored is None and bits < 16:
                nn.quantize(model, GROUP, bits, class_predicate=_quantisable)
                mx.eval(model.parameters())
            target = Target(model)
            target.verify_tap()
        drafter = None
        if self.checkpoint.path is not None:
            with model_load("RIduve drafter", self.checkpoint.path):
                drafter = load_drafter(self.checkpoint.path, bits)
        sampled_round.install()
        first, last = validate_music_tokenizer(tokenizer)
        stops = stop_token_ids(tokenizer)
        for stop in sorted(stops):
            tokenizer.add_eos_token(stop)
        vocabulary = sampled_round.StageVocabulary(model, drafter, list(range(first, last + 1)) + sorted(stops))
        self.model, self.tokenizer, self.target, self.drafter = model, tokenizer, target, drafter
        self.first, self.last, self.vocabulary, self.stops = first, last, vocabulary, stops
        self.limit = text_limit(tokenizer)
        # loading held the 16-bit weights beside the quantised ones
        mx.clear_cache()

    def select_head(self, stage):
        if stage == "music":
            self.vocabulary.enter()
            return
        self.vocabulary.leave()
        if stage == "plan":
            # "</think>" is a control token and stays reachable
            self.model.set_head(block=(self.first, self.last))
        else:
            self.model.set_head(block=(self.limit, self.last))

    def generate_one(self, stage, ids, limit, seed, recipe, draft, *, streamer=None, history=()):
        """The generation result of one request; recipe (temperature, top_k, top_p, penalty, window)."""
        from mlx_dspark import speculative_generate

        from . import sampled_round
        from .batch_round import batch_speculate

        temperature, top_k, top_p, penalty, window = recipe
        rule = (float(penalty), int(window)) if int(window) > 0 else None
        stops = [STOPS[stage]] if STOPS[stage] else []
        stage_vocabulary = self.vocabulary if stage == "music" else None
        if self.drafter is None or not draft:
            # mlx-dspark would turn a zero proposal limit into one
            tokens = []

            def commit(row, new):
                tokens.extend(new)
                if streamer is None:
                    return False
                streamer.put(list(tokens))
                return streamer.stopped

            results, _ = batch_speculate(self.target, self.tokenizer, None, [list(ids)], limits=[limit],
                                         stops=stops, seed=seed, temperature=temperature, top_k=top_k, top_p=top_p,
                                         rule=rule, draft_tokens=0, stage=stage_vocabulary, on_commit=commit,
                                         prior_history=[list(history)])
            return results[0]
        penalty, window = rule if rule is not None else sampled_round.NO_RULE
        with sampled_round.use(penalty, window, history=history):
            return speculative_generate(self.target, self.tokenizer, self.drafter, list(ids), max_draft_tokens=draft,
                                        num_lookup=0, max_new_tokens=limit, seed=seed, stop=stops,
                                        streamer=streamer, temperature=temperature, top_k=top_k, top_p=top_p)

    def close(self):
        self._forget()
        self.checkpoint.close()
