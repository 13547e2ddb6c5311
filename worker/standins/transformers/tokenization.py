"""A byte-level BPE tokenizer read from a model folder's tokenizer.json.

Does what the worker calls of an automatic tokenizer: `encode` (no special
tokens are added), `decode` (added tokens kept unless skipped),
`convert_tokens_to_ids`, `eos_token_id`, `len()`, and `apply_chat_template`
for a template of the ChatML form (`chat_template.jinja`, or the
configuration's `chat_template`): no template engine is run, the form is
recognised by its turn markers and written directly. Supported layout: a BPE
model over the byte-level alphabet, added tokens matched before anything
else, an optional NFC normaliser, and a pre-tokenizer of regular-expression
splits followed by the byte-level step.
"""

import json
import unicodedata
from functools import lru_cache
from pathlib import Path

import regex


@lru_cache(maxsize=None)
def byte_alphabet():
    """byte -> printable character, the byte-level step's reversible mapping."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(
        range(ord("®"), ord("ÿ") + 1))
    characters = printable[:]
    extra = 0
    for byte in range(256):
        if byte not in printable:
            printable.append(byte)
            characters.append(256 + extra)
            extra += 1
    return {byte: chr(character) for byte, character in zip(printable, characters)}


def _content(value):
    if isinstance(value, dict):
        return value.get("content")
    return value


class PreTrainedTokenizerFast:
    def __init__(self, folder):
        folder = Path(folder)
        with open(folder / "tokenizer.json", encoding="utf-8") as handle:
            data = json.load(handle)
        config = {}
        if (folder / "tokenizer_config.json").is_file():
            with open(folder / "tokenizer_config.json", encoding="utf-8") as handle:
                config = json.load(handle)
        model = data.get("model") or {}
        if model.get("type") != "BPE":
            raise ValueError(f"{folder}: only BPE tokenizers are supported")
        self.vocab = dict(model["vocab"])
        self.ranks = {}
        for rank, merge in enumerate(model.get("merges") or []):
            pair = tuple(merge.split(" ", 1)) if isinstance(merge, str) else tuple(merge)
            self.ranks[pair] = rank
        self.added = {}
        self.special_ids = set()
        for entry in data.get("added_tokens") or []:
            self.added[entry["content"]] = entry["id"]
            if entry.get("special"):
                self.special_ids.add(entry["id"])
        self.tokens = {index: token for token, index in self.vocab.items()}
        self.tokens.update({index: token for token, index in self.added.items()})
        self.normalize = (data.get("normalizer") or {}).get("type") == "NFC"
        self.splits = self._splits(data.get("pre_tokenizer"))
        # Added tokens are matched longest first at each position: a lookup by length, not one pattern of
        # tens of thousands of alternatives (compiling and running that took seconds a call).
        self._added_lengths = sorted({len(token) for token in self.added}, reverse=True)
        self._added_starts = {token[0] for token in self.added if token}
        self._encoder = byte_alphabet()
        self._decoder = {character: byte for byte, character in self._encoder.items()}
        self.eos_token = _content(config.get("eos_token"))
        self.eos_token_id = self.convert_tokens_to_ids(self.eos_token) if self.eos_token else None
        self.unk_token = _content(model.get("unk_token"))
        self.unk_token_id = self.convert_tokens_to_ids(self.unk_token) if self.unk_token else None
        self._pieces = {}
        self.chat_template = config.get("chat_template")
        if (folder / "chat_template.jinja").is_file():
            self.chat_template = (folder / "chat_template.jinja").read_text(encoding="utf-8")

    @staticmethod
    def _splits(step):
        steps = [] if step is None else step.get("pretokenizers", [step]) if step.get("type") == "Sequence" else [step]
        patterns = []
        for entry in steps:
            if entry.get("type") == "Split":
                patterns.append(regex.compile(entry["pattern"]["Regex"]))
            elif entry.get("type") != "ByteLevel":
                raise ValueError(f"unsupported pre-tokenizer {entry.get('type')}")
        return patterns

    def __len__(self):
        return len(self.tokens)

    def convert_tokens_to_ids(self, token):
        if token in self.added:
            return self.added[token]
        return self.vocab.get(token, self.unk_token_id if token != self.unk_token else None)

    def _bpe(self, piece):
        cached = self._pieces.get(piece)
        if cached is not None:
            return cached
        parts = list(piece)
        while len(parts) > 1:
            ranked = [(self.ranks.get((a, b), None), index) for index, (a, b) in enumerate(zip(parts, parts[1:]))]
            ranked = [(rank, index) for rank, index in ranked if rank is not None]
            if not ranked:
                break
            best = min(ranked)[0]
            merged = []
            index = 0
            while index < len(parts):
                if index + 1 < len(parts) and self.ranks.get((parts[index], parts[index + 1])) == best:
                    merged.append(parts[index] + parts[index + 1])
                    index += 2
                else:
                    merged.append(parts[index])
                    index += 1
            parts = merged
        ids = [self.vocab[part] for part in parts]
        self._pieces[piece] = ids
        return ids

    def _encode_text(self, text):
        if self.normalize:
            text = unicodedata.normalize("NFC", text)
        pieces = [text]
        for pattern in self.splits:
            pieces = [match.group() for piece in pieces for match in pattern.finditer(piece)]
        ids = []
        for piece in pieces:
            ids.extend(self._bpe("".join(self._encoder[byte] for byte in piece.encode("utf-8"))))
        return ids

    def _added_matches(self, text):
        """(position, token) of each added token in the text, left to right, the longest at each position."""
        index = 0
        while index < len(text):
            if text[index] in self._added_starts:
                for length in self._added_lengths:
                    piece = text[index:index + length]
                    if len(piece) == length and piece in self.added:
                        yield index, piece
                        index += length
                        break
                else:
                    index += 1
            else:
                index += 1

    def encode(self, text, add_special_tokens=True):
        ids = []
        position = 0
        for start, token in self._added_matches(text):
            if start > position:
                ids.extend(self._encode_text(text[position:start]))
            ids.append(self.added[token])
            position = start + len(token)
        if position < len(text):
            ids.extend(self._encode_text(text[position:]))
        return ids

    def decode(self, ids, skip_special_tokens=False):
        out = []
        pending = bytearray()
        for index in ids:
            index = int(index)
            token = self.tokens.get(index)
            if token is None:
                continue
            if token in self.added:
                if pending:
                    out.append(pending.decode("utf-8", errors="replace"))
                    pending = bytearray()
                if not (skip_special_tokens and index in self.special_ids):
                    out.append(token)
                continue
            pending.extend(self._decoder[character] for character in token)
        if pending:
            out.append(pending.decode("utf-8", errors="replace"))
        return "".join(out)


    def apply_chat_template(self, messages, tokenize=True, add_generation_prompt=False, **_):
        """The ChatML text of the messages (and its ids when `tokenize`)."""
        template = self.chat_template or ""
        if "<|im_start|>" not in template or "<|im_end|>" not in template:
            raise ValueError("the stand-in applies only chat templates of the ChatML form")
        text = "".join(f"<|im_start|>{message['role']}\n{message['content']}<|im_end|>\n" for message in messages)
        if add_generation_prompt:
            text += "<|im_start|>assistant\n"
        return self.encode(text) if tokenize else text


class AutoTokenizer:
    @staticmethod
    def from_pretrained(path, **options):
        """The tokenizer of a local folder; options such as extra_special_tokens change nothing here."""
        return PreTrainedTokenizerFast(path)
