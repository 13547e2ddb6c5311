"""Sampled and greedy generation of the stand-in's causal models.

`GenerationMixin.generate(input_ids, max_new_tokens, do_sample, temperature,
top_k, top_p, logits_processor, stopping_criteria, streamer, eos_token_id)`
runs one row with a key/value cache: each step's logits pass the logits
processors, then temperature, top-k and top-p, and the next id is drawn
with the framework's global random generator (`set_seed`) or taken greedily.
A streamer gets the prompt first, then each new id, then `end()`; a stopping
criterion that answers true ends the loop after the id it saw.
"""

import random

import torch


class LogitsProcessor:
    def __call__(self, input_ids, scores):
        raise NotImplementedError


class LogitsProcessorList(list):
    def __call__(self, input_ids, scores):
        for processor in self:
            scores = processor(input_ids, scores)
        return scores


class StoppingCriteria:
    def __call__(self, input_ids, scores, **_):
        raise NotImplementedError


class StoppingCriteriaList(list):
    def __call__(self, input_ids, scores, **options):
        return any(bool(criterion(input_ids, scores, **options)) for criterion in self)


class BaseStreamer:
    def put(self, value):
        raise NotImplementedError

    def end(self):
        raise NotImplementedError


def set_seed(seed):
    random.seed(seed)
    torch.manual_seed(seed)


def _filtered(scores, temperature, top_k, top_p):
    scores = scores / max(float(temperature), 1e-6)
    if top_k:
        kth = torch.topk(scores, min(int(top_k), scores.shape[-1])).values[..., -1:]
        scores = scores.masked_fill(scores < kth, float("-inf"))
    if top_p is not None and top_p < 1.0:
        ordered, order = torch.sort(scores, descending=True)
        cumulative = torch.softmax(ordered, dim=-1).cumsum(dim=-1)
        # keep the smallest prefix whose mass reaches top_p, and always the best id
        drop = cumulative - torch.softmax(ordered, dim=-1) > top_p
        scores = scores.masked_fill(drop.scatter(-1, order, drop), float("-inf"))
    return scores


class GenerationMixin:
    @torch.no_grad()
    def generate(self, input_ids, max_new_tokens=20, do_sample=False, temperature=1.0, top_k=50, top_p=1.0,
                 logits_processor=None, stopping_criteria=None, streamer=None, eos_token_id=None,
                 attention_mask=None, pad_token_id=None, **_):
        # input_ids [1, prompt]
        if input_ids.shape[0] != 1:
            raise ValueError("the stand-in generates one row at a time")
        ends = set() if eos_token_id is None else set(
            eos_token_id if isinstance(eos_token_id, (list, tuple, set)) else [eos_token_id])
        if streamer is not None:
            streamer.put(input_ids.cpu())
        cache = self.new_cache()
        ids = input_ids
        step_input, start = input_ids, 0
        for _ in range(int(max_new_tokens)):
            logits = self(input_ids=step_input, cache=cache, start=start).logits[:, -1, :].float()
            start += step_input.shape[1]
            scores = logits if logits_processor is None else logits_processor(ids, logits)
            if do_sample:
                probabilities = torch.softmax(_filtered(scores, temperature, top_k, top_p), dim=-1)
                chosen = torch.multinomial(probabilities, 1)
            else:
                chosen = scores.argmax(dim=-1, keepdim=True)
            ids = torch.cat((ids, chosen.to(ids.device)), dim=1)
            if streamer is not None:
                streamer.put(chosen[0].cpu())
            if int(chosen) in ends:
                break
            if stopping_criteria is not None and stopping_criteria(ids, scores):
                break
            step_input = chosen.to(ids.device)
        if streamer is not None:
            streamer.end()
        return ids
