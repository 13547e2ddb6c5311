"""The native language-model runtime over a scripted `tunewick-lm`: start-up, the sample exchange and its ends."""

import json
import textwrap
import time

import pytest

from cpp_fakes import MUSIC_FIRST, SPECIALS, write_program
from tunewick.backend.cpp import engine
from tunewick.backend.cpp.lm import CONTEXT, TunewickBrevixLoopLM, halt_file
from tunewick.lm.stages import Cancel, Paused

THINK = SPECIALS["</think>"]
EOS = SPECIALS["<|endoftext|>"]
IM_END = SPECIALS["<|im_end|>"]
LAST = MUSIC_FIRST + 32767


@pytest.fixture
def programs(tmp_path, monkeypatch):
    folder = tmp_path / "programs"
    monkeypatch.setenv(engine.FOLDER_ENV, str(folder))
    monkeypatch.delenv("TUNEWICK_LOOP_DEPTH", raising=False)
    return folder


class Scripted:
    """A `tunewick-lm` whose sample answers are the test's script; every command line lands in `log`."""

    def __init__(self, folder, tmp_path, ready="ready fake Q4_K_M loop-checked", sample="write('end length')"):
        self.log = tmp_path / "commands"
        self.argv = tmp_path / "argv"
        body = textwrap.indent(textwrap.dedent(sample), "    ")
        write_program(folder, "tunewick-lm", f"""
import json, os, time
from cpp_fakes import serve_lm, Vocabulary
open({str(self.argv)!r}, "w").write(json.dumps(sys.argv[1:]))
vocabulary = Vocabulary()
def wait_for(path, seconds=10):
    end = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.01)
    return os.path.exists(path)
def token(write, ids):
    for one in ids:
        write(f"tok {{one}} {{vocabulary.token_bytes(one).hex()}}")
def sample(line, ids, write):
    words = line.split()
{body}
serve_lm({ready!r}, sample, log={str(self.log)!r})
""")

    def arguments(self):
        return json.loads(self.argv.read_text())

    def commands(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def samples(self):
        return [line for line in self.commands() if line.startswith("sample ")]


def checkpoint(tmp_path, loop):
    folder = tmp_path / "checkpoint"
    (folder / "loop").mkdir(parents=True)
    (folder / "loop" / "config.json").write_text(json.dumps(loop))
    return folder


@pytest.fixture
def loaded(programs, tmp_path):
    """A runtime on a scripted program; the script is the test's (`make(sample=...)`)."""
    made = []

    def make(**options):
        scripted = Scripted(programs, tmp_path, **{key: options.pop(key) for key in ("ready", "sample")
                                                   if key in options})
        model = TunewickBrevixLoopLM("model.gguf", **options)
        model.cancel_file = tmp_path / "cancel"
        made.append(model)
        return model, scripted

    yield make
    for model in made:
        model.close()


COMMANDS = [
    ("drafts-off-drop-the-drafter", {"drafter": "d.gguf", "draft_text": 0, "draft_music": 0}, None,
     ["--model", "model.gguf", "--context", "24576"]),
    ("text-drafting-passes-it", {"drafter": "d.gguf", "draft_text": 7, "draft_music": 0}, None,
     ["--model", "model.gguf", "--context", "24576", "--drafter", "d.gguf"]),
    ("music-drafting-passes-it", {"drafter": "d.gguf", "draft_text": 0, "draft_music": 2}, None,
     ["--model", "model.gguf", "--context", "24576", "--drafter", "d.gguf"]),
    ("additive-checkpoint", {}, {"injection": "additive"},
     ["--model", "model.gguf", "--context", "24576", "--expect-ortho-eps", "0.0"]),
    ("orthogonal-checkpoint", {}, {"injection": "orthoinj", "ortho_eps": 1e-6},
     ["--model", "model.gguf", "--context", "24576", "--expect-ortho-eps", "1e-06"]),
    ("whole-number-epsilon", {}, {"injection": "orthoinj", "ortho_eps": 2},
     ["--model", "model.gguf", "--context", "24576", "--expect-ortho-eps", "2.0"]),
]


@pytest.mark.parametrize("options, loop, expected", [case[1:] for case in COMMANDS],
                         ids=[case[0] for case in COMMANDS])
def test_the_program_command(loaded, tmp_path, options, loop, expected):
    if loop is not None:
        options = dict(options, checkpoint=checkpoint(tmp_path, loop))
    _, scripted = loaded(**options)
    assert scripted.arguments() == expected


READY = [
    ("checked-loop", "ready fake Q4_K M loop-checked", {"injection": "orthoinj", "ortho_eps": 1e-6}, "Q4_K M"),
    ("additive-needs-no-check", "ready fake BF16", {"injection": "additive"}, "BF16"),
    ("no-precision-words", "ready fake loop-checked", {"injection": "additive"}, ""),
    ("orthogonal-without-the-check", "ready fake Q8_0", {"injection": "orthoinj", "ortho_eps": 1e-6},
     "Update the tunewick-cpp package to load this checkpoint."),
]


@pytest.mark.parametrize("ready, loop, expected", [case[1:] for case in READY], ids=[case[0] for case in READY])
def test_the_ready_words(loaded, tmp_path, ready, loop, expected):
    options = {"checkpoint": checkpoint(tmp_path, loop), "ready": ready}
    if expected.startswith("Update"):
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=f"^{expected}$"):
            loaded(**options)
        # the program was closed before the error left
        assert time.monotonic() - started < engine.INPUT_END_SECONDS
        return
    model, _ = loaded(**options)
    assert model.weight_precision == expected


def test_the_tokenizer_gives_the_ranges(loaded):
    model, _ = loaded()
    assert (model.first, model.last, model.think_id, model.text_limit) == (MUSIC_FIRST, LAST, THINK, EOS)
    assert model.stops == sorted([EOS, IM_END])


def collect():
    events = []

    def emit(kind, **fields):
        events.append((kind, fields))

    return events, emit


def state(stage, prefix=(1, 2, 3), ids=()):
    return {"stage": stage, "prefix": list(prefix), "ids": list(ids), "music_tokens": []}


SAMPLE_LINES = [
    ("plan", {"temperature": 1.0, "top_k": 30, "top_p": 0.9, "penalty": 1.0, "window": 0},
     f"-1 -1 {MUSIC_FIRST} {LAST}", "7 3 {eos} {im_end} {think}"),
    ("abc", {"temperature": 0.7, "top_k": 30, "top_p": 0.9, "penalty": 1.005, "window": 100},
     f"-1 -1 {EOS} {LAST}", "7 2 {eos} {im_end}"),
    ("music", {"temperature": 1.0, "top_k": 100, "top_p": 0.95, "penalty": 1.2, "window": 50},
     f"{MUSIC_FIRST} {LAST} -1 -1", "0 2 {eos} {im_end}"),
]


@pytest.mark.parametrize("stage, recipe, ranges, tail", SAMPLE_LINES, ids=[case[0] for case in SAMPLE_LINES])
def test_the_sample_command(loaded, tmp_path, stage, recipe, ranges, tail):
    model, scripted = loaded()
    model.sampling = {stage: recipe}
    _, emit = collect()
    assert model.sample(state(stage), seed=11, limit=40, cancel=Cancel(tmp_path / "cancel", True),
                        emit=emit) == ("length", None)
    numbers = " ".join(str(int(value)) if float(value).is_integer() else repr(value) for value in recipe.values())
    tail = tail.format(eos=EOS, im_end=IM_END, think=THINK)
    assert scripted.samples() == [f"sample 11 40 {numbers} 0 {ranges} {tmp_path / 'cancel'} "
                                  f"{tmp_path / 'cancel.halt'} {tail}"]
    assert scripted.commands()[-1] == "ids 3 1 2 3"


def test_a_cancel_file_path_with_a_space_is_quoted(loaded, tmp_path):
    model, scripted = loaded()
    folder = tmp_path / "my songs"
    folder.mkdir()
    model.cancel_file = folder / "cancel"
    _, emit = collect()
    model.sample(state("plan"), seed=1, limit=10, cancel=Cancel(folder / "cancel", True), emit=emit)
    assert f' "{folder / "cancel"}" "{folder / "cancel.halt"}" ' in scripted.samples()[0]


def test_a_cancel_file_path_with_a_line_feed_is_refused_before_anything_is_sent(loaded, tmp_path):
    model, scripted = loaded()
    model.cancel_file = tmp_path / "a\nsample 1 2" / "cancel"
    before = scripted.commands()
    _, emit = collect()
    with pytest.raises(ValueError, match="holds a control character"):
        model.sample(state("plan"), seed=1, limit=10, cancel=Cancel(None), emit=emit)
    assert scripted.commands() == before
    # the pipe is still in step
    assert model.decode([104, 105]) == "hi"


def test_a_resumed_plan_that_already_closed_stops_without_sampling(loaded, tmp_path):
    model, scripted = loaded()
    _, emit = collect()
    previous = list(b"bpm: 90\n") + [THINK]
    assert model.sample(state("plan", ids=previous), seed=1, limit=1024, cancel=Cancel(tmp_path / "cancel", True),
                        emit=emit) == ("stop", THINK)
    assert scripted.samples() == []


def test_a_resumed_music_stage_that_ended_on_a_stop_id_stops_at_once(loaded, tmp_path):
    model, scripted = loaded()
    _, emit = collect()
    assert model.sample(state("music", ids=[MUSIC_FIRST + 4, EOS]), seed=1, limit=100,
                        cancel=Cancel(tmp_path / "cancel", True), emit=emit) == ("stop", EOS)
    assert scripted.samples() == []


@pytest.mark.parametrize("prefix, ids, limit", [
    (CONTEXT, 0, 8192),
    (CONTEXT - 5, 5, 8192),
    (10, 40, 40),
], ids=["prompt-fills-the-context", "resumed-stage-fills-it", "limit-reached"])
def test_no_room_left_ends_by_length_without_asking(loaded, tmp_path, prefix, ids, limit):
    model, scripted = loaded()
    _, emit = collect()
    assert model.sample(state("music", prefix=[5] * prefix, ids=[MUSIC_FIRST] * ids), seed=1, limit=limit,
                        cancel=Cancel(tmp_path / "cancel", True), emit=emit) == ("length", None)
    assert scripted.samples() == []


def test_a_resumed_stage_sends_what_it_had_and_goes_on_from_its_text(loaded, tmp_path):
    model, scripted = loaded(sample="""
        token(write, list(b"45\\n"))
        write("end length")
    """)
    events, emit = collect()
    previous = list(b"bpm: ")
    current = state("plan", ids=previous)
    assert model.sample(current, seed=3, limit=20, cancel=Cancel(tmp_path / "cancel", True),
                        emit=emit) == ("length", None)
    commands = scripted.commands()
    # the text was read before the sample command went out
    assert commands[-3].startswith("detokenize 5 ") and commands[-2].startswith("sample 3 15 ")
    assert commands[-1] == "ids 8 1 2 3 " + " ".join(map(str, previous))
    assert current["ids"] == previous + list(b"45\n")
    assert [fields["text"] for _, fields in events] == ["bpm: 4", "bpm: 45", "bpm: 45\n"]


SPLIT_MARKER = """
    token(write, list(b"|C|"))
    write(f"tok {ord('<')} {b'</'.hex()}")
    write(f"tok {ord('a')} {b'abc>'.hex()}")
    if wait_for(words[14]):
        with open(words[14] + ".seen", "w"):
            pass
    # sampled before the halt file was noticed
    token(write, list(b"X"))
    write("end halt")
"""


def test_a_score_marker_split_over_two_tokens_halts_the_program(loaded, tmp_path):
    model, scripted = loaded(sample=SPLIT_MARKER)
    events, emit = collect()
    current = state("abc")
    assert model.sample(current, seed=1, limit=8192, cancel=Cancel(tmp_path / "cancel", True),
                        emit=emit) == ("stop", "</abc>")
    halt = halt_file(tmp_path / "cancel")
    assert (tmp_path / "cancel.halt.seen").exists() and not halt.exists()
    texts = [fields["text"] for _, fields in events]
    assert texts == ["|", "|C", "|C|", "|C|</", "|C|"]
    assert current["ids"] == list(b"|C|") + [ord("<"), ord("a")]


def test_the_plan_ends_on_its_closing_token(loaded, tmp_path):
    model, _ = loaded(sample=f"""
        token(write, list(b"key: C\\n") + [{THINK}])
        write("end stop {THINK}")
    """)
    events, emit = collect()
    current = state("plan")
    assert model.sample(current, seed=1, limit=1024, cancel=Cancel(tmp_path / "cancel", True),
                        emit=emit) == ("stop", THINK)
    assert events[-1][1]["text"] == "key: C\n</think>"
    assert current["ids"][-1] == THINK


def test_music_tokens_and_the_stop_id(loaded, tmp_path):
    model, _ = loaded(sample=f"""
        token(write, [{MUSIC_FIRST + 5}, {MUSIC_FIRST}, {EOS}])
        write("end stop {EOS}")
    """)
    events, emit = collect()
    current = state("music")
    assert model.sample(current, seed=1, limit=100, cancel=Cancel(tmp_path / "cancel", True),
                        emit=emit) == ("stop", EOS)
    assert current["ids"] == [MUSIC_FIRST + 5, MUSIC_FIRST, EOS]
    # the stop id is no music code
    assert current["music_tokens"] == [5, 0]
    assert [fields["music_tokens"] for _, fields in events] == [[5], [0], []]


def test_a_cancel_file_pauses_the_stage(loaded, tmp_path):
    model, _ = loaded(sample="""
        token(write, [301])
        wait_for(words[13])
        write("end paused")
    """)
    _, emit = collect()
    cancel = Cancel(tmp_path / "cancel", True)
    cancel.set()
    with pytest.raises(Paused):
        model.sample(state("music"), seed=1, limit=100, cancel=cancel, emit=emit)


class Tripped:
    """A cancel the program cannot see: it reports a cancel from the second token on (the repeat guard's way)."""

    def __init__(self):
        self.reads = 0

    def exists(self):
        self.reads += 1
        return self.reads > 1


def test_a_cancel_without_a_file_halts_the_program_and_pauses(loaded, tmp_path):
    model, _ = loaded(sample="""
        token(write, [301, 301])
        if wait_for(words[14]):
            write("end halt")
        else:
            write("end length")
    """)
    _, emit = collect()
    with pytest.raises(Paused):
        model.sample(state("music"), seed=1, limit=100, cancel=Tripped(), emit=emit)
    assert not halt_file(tmp_path / "cancel").exists()


@pytest.mark.parametrize("script", [
    "token(write, [301])\nsys.exit(0)",
    "write('tok')\nwrite('end length')",
    "write('tok x 41')\nwrite('end length')",
], ids=["ends", "token-line-without-an-id", "id-not-a-number"])
def test_a_sample_answered_otherwise_fails(loaded, tmp_path, script):
    model, _ = loaded(sample=script)
    _, emit = collect()
    with pytest.raises(engine.ProgramError, match=r"^The C\+\+ program failed on: sample$"):
        model.sample(state("music"), seed=1, limit=100, cancel=Cancel(tmp_path / "cancel", True), emit=emit)
