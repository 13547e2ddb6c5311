"""The native programs: where they are found, how they start, answer and stop, and their tokenizer."""

import re
import time

import pytest

from cpp_fakes import SPECIALS, write_program
from tunewick.backend.cpp import engine
from tunewick.backend.cpp.engine import (
    AUDIO_PROGRAM, LM_PROGRAM, Program, ProgramError, Tokenizer, program_directory, protocol_path,
)

ECHO_LM = """
from cpp_fakes import serve_lm
serve_lm("ready fake F16", log={log!r})
"""


@pytest.fixture
def folders(tmp_path, monkeypatch):
    """A source checkout and a data folder of their own; no folder chosen by the environment."""
    source = tmp_path / "checkout"
    monkeypatch.setattr(engine, "SOURCE_ROOT", source)
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    monkeypatch.delenv(engine.FOLDER_ENV, raising=False)
    return {"build": source / "src" / "cpp" / "build", "data": tmp_path / "data" / "tunewick" / "cpp",
            "chosen": tmp_path / "chosen"}


def holding(folder, *names):
    for name in names:
        write_program(folder, name, "")


LOOKUP = [
    # (folders and the programs they hold, chosen folder?, program asked, folder found or None)
    ("build-beats-data", {"build": "both", "data": "both"}, False, None, "build"),
    ("data-when-build-is-empty", {"data": "both"}, False, LM_PROGRAM, "data"),
    ("both-beat-one", {"build": "lm", "data": "both"}, False, LM_PROGRAM, "data"),
    ("one-program-build-for-that-program", {"build": "lm"}, False, LM_PROGRAM, "build"),
    ("one-program-build-not-for-the-other", {"build": "lm"}, False, AUDIO_PROGRAM, None),
    ("nothing-named-needs-both", {"build": "lm"}, False, None, None),
    ("chosen-folder-alone", {"chosen": "both", "build": "both"}, True, None, "chosen"),
    ("chosen-with-lm-only", {"chosen": "lm", "build": "both"}, True, LM_PROGRAM, "chosen"),
]


@pytest.mark.parametrize("held, chosen, asked, found", [case[1:] for case in LOOKUP], ids=[case[0] for case in LOOKUP])
def test_program_lookup(folders, monkeypatch, held, chosen, asked, found):
    names = {"lm": [LM_PROGRAM], "both": [LM_PROGRAM, AUDIO_PROGRAM]}
    for place, which in held.items():
        holding(folders[place], *names[which])
    if chosen:
        monkeypatch.setenv(engine.FOLDER_ENV, str(folders["chosen"]))
    if found is not None:
        assert program_directory(asked) == folders[found].resolve()
        return
    with pytest.raises(FileNotFoundError) as refused:
        program_directory(asked)
    assert str(refused.value) == (
        f"C++ backend programs missing in {folders['build']}, {folders['data']}. Extract the matching tunewick-cpp "
        f"package into {folders['data']} or set TUNEWICK_CPP_DIR to its extracted directory.")


def test_a_chosen_folder_with_one_program_names_only_itself(folders, monkeypatch):
    holding(folders["chosen"], LM_PROGRAM)
    holding(folders["build"], LM_PROGRAM, AUDIO_PROGRAM)
    monkeypatch.setenv(engine.FOLDER_ENV, str(folders["chosen"]))
    with pytest.raises(FileNotFoundError, match=f"^C\\+\\+ backend programs missing in {folders['chosen']}\\. "):
        program_directory(AUDIO_PROGRAM)


@pytest.fixture
def programs(tmp_path, monkeypatch):
    folder = tmp_path / "programs"
    folder.mkdir()
    monkeypatch.setenv(engine.FOLDER_ENV, str(folder))
    return folder


@pytest.mark.parametrize("body", [
    "print('hello there', flush=True)\nsys.stdin.read()",
    "sys.exit(3)",
    "print(flush=True)\nsys.stdin.read()",
    "print('readyx 1', flush=True)\nsys.stdin.read()",
], ids=["other-first-word", "no-output", "empty-line", "word-that-starts-with-ready"])
def test_a_first_line_other_than_ready(programs, body):
    write_program(programs, AUDIO_PROGRAM, body)
    started = time.monotonic()
    with pytest.raises(ProgramError, match=f"^{AUDIO_PROGRAM} did not start$"):
        Program([AUDIO_PROGRAM, "--dit", "x.gguf"])
    # closed on the way out, and a program that ends with its input takes no grace period
    assert time.monotonic() - started < engine.INPUT_END_SECONDS


def test_ready_words_and_the_arguments_as_text(programs, tmp_path):
    write_program(programs, AUDIO_PROGRAM, f"""
        import json
        open({str(tmp_path / 'argv')!r}, "w").write(json.dumps(sys.argv[1:]))
        print("ready  CUDA0\\tmidpoint  ", flush=True)
        sys.stdin.read()
    """)
    program = Program([AUDIO_PROGRAM, "--dit", tmp_path / "a b.gguf", "--steps", 8], cwd=tmp_path)
    try:
        assert program.ready == ["ready", "CUDA0", "midpoint"]
        assert (tmp_path / "argv").read_text() == f'["--dit", "{tmp_path / "a b.gguf"}", "--steps", "8"]'
    finally:
        program.close()


ANSWERS = [
    ("ok-with-results", "print('ok 1.5 1 0', flush=True)", ["1.5", "1", "0"]),
    ("ok-alone", "print('ok', flush=True)", []),
    ("error-word", "print('error x', flush=True)", "The C++ program failed on: condition"),
    ("blank-answer", "print(flush=True)", "The C++ program failed on: condition"),
    ("ended-instead", "sys.exit(0)", "The C++ program failed on: condition"),
]


@pytest.mark.parametrize("answer, expected", [case[1:] for case in ANSWERS], ids=[case[0] for case in ANSWERS])
def test_ask(programs, answer, expected):
    write_program(programs, AUDIO_PROGRAM, f"""
        print("ready CPU", flush=True)
        sys.stdin.readline()
        {answer}
        sys.stdin.read()
    """)
    program = Program([AUDIO_PROGRAM])
    try:
        if isinstance(expected, list):
            assert program.ask("condition prompt.npy lyric.npy") == expected
        else:
            with pytest.raises(ProgramError, match=f"^{re.escape(expected)}$"):
                program.ask("condition prompt.npy lyric.npy")
    finally:
        program.close()


def test_a_program_that_ignores_the_end_of_its_input_is_terminated_then_killed(programs, tmp_path):
    mark = tmp_path / "terminated"
    write_program(programs, LM_PROGRAM, f"""
        import signal, time
        def noted(*_):
            open({str(mark)!r}, "w").write(repr(time.monotonic()))
        signal.signal(signal.SIGTERM, noted)
        print("ready x", flush=True)
        sys.stdin.read()
        while True:
            time.sleep(0.05)
    """)
    program = Program([LM_PROGRAM])
    started = time.monotonic()
    program.close()
    ended = time.monotonic()
    terminated = float(mark.read_text())
    assert engine.INPUT_END_SECONDS <= terminated - started < engine.INPUT_END_SECONDS + 2
    # the program notes the signal a moment after it was sent, so the kill follows its note by a little less
    assert engine.INPUT_END_SECONDS + engine.TERMINATE_SECONDS <= ended - started
    assert engine.TERMINATE_SECONDS - 0.5 <= ended - terminated < engine.TERMINATE_SECONDS + 2
    assert program.process.returncode == -9
    # the exit-time stop after the owner's finds it gone
    program.close()


def test_a_program_that_ends_with_its_input_is_not_signalled(programs):
    write_program(programs, LM_PROGRAM, """
        print("ready x", flush=True)
        sys.stdin.read()
        sys.exit(4)
    """)
    program = Program([LM_PROGRAM])
    program.close()
    assert program.process.returncode == 4


@pytest.fixture
def tokenizer(programs, tmp_path):
    log = tmp_path / "commands"
    write_program(programs, LM_PROGRAM, ECHO_LM.format(log=str(log)))
    program = Program([LM_PROGRAM, "--vocab-only"])
    yield Tokenizer(program), log
    program.close()


def test_encode_frames_the_text_by_its_byte_length(tokenizer):
    tokens, log = tokenizer
    text = "two\nlines é <|endoftext|>\n"
    data = text.encode()
    assert tokens.encode(text) == list(data[:-14]) + [SPECIALS["<|endoftext|>"], 10]
    commands = log.read_text().splitlines()
    assert commands[-2:] == [f"tokenize {len(data)}", "text " + data.hex()]
    # the program is in step for the next command
    assert tokens.decode([104, 105]) == "hi"


def test_decode_reads_exactly_the_announced_bytes(tokenizer):
    tokens, log = tokenizer
    # a line feed inside the text and a broken sequence (replaced), then the next answer in step
    assert tokens.decode([0x61, 10, 0xC3, 0x62]) == "a\n\ufffdb"
    assert tokens.decode([SPECIALS["</think>"]]) == "</think>"
    assert tokens.encode("z") == [0x7A]


def test_decode_of_nothing_asks_nothing(tokenizer):
    tokens, log = tokenizer
    before = log.read_text()
    assert tokens.decode([]) == ""
    assert log.read_text() == before


@pytest.mark.parametrize("token, expected", [
    ("<|endoftext|>", SPECIALS["<|endoftext|>"]),
    ("<|00017|>", 300 + 17),
    ("ab", None),
    ("", None),
], ids=["special", "music", "two-ids", "no-ids"])
def test_convert_tokens_to_ids(tokenizer, token, expected):
    tokens, _ = tokenizer
    assert tokens.convert_tokens_to_ids(token) == expected


def test_the_end_of_text_id_is_asked_once_at_start(tokenizer):
    tokens, log = tokenizer
    assert tokens.eos_token_id == SPECIALS["<|endoftext|>"]
    assert log.read_text().splitlines()[:1] == [f"tokenize {len('<|endoftext|>')}"]


PATHS = [
    ("plain", "/songs/a1/cancel", "/songs/a1/cancel"),
    ("space", "/my songs/cancel", '"/my songs/cancel"'),
    ("tab", "/my\tsongs/cancel", '"/my\tsongs/cancel"'),
    ("quote-and-backslash", '/a"b\\c', '"/a\\"b\\\\c"'),
    ("backslash-alone", "C:\\songs\\cancel", "C:\\songs\\cancel"),
]


@pytest.mark.parametrize("path, word", [case[1:] for case in PATHS], ids=[case[0] for case in PATHS])
def test_protocol_paths(path, word):
    assert protocol_path(path) == word


@pytest.mark.parametrize("path", ["/songs/a\nsample 1", "/songs/a\rb", "/songs/\x00", "/songs/\x85x"],
                         ids=["line-feed", "carriage-return", "nul", "next-line"])
def test_a_path_with_a_control_character_is_refused(path):
    with pytest.raises(ValueError, match="holds a control character"):
        protocol_path(path)
