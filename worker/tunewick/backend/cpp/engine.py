"""The native engine programs and their line protocol.

`tunewick-lm` (the looped language model) and `tunewick-audio` (the DiT
and the audio decoder) are built apart from the worker and installed as a
package of their own. This module finds them, starts one as a resident
child (`Program`), speaks its line protocol and offers the language-model
program's tokenizer to the worker's own code (`Tokenizer`).

The protocol: every command is one line of words separated by single
spaces (`tokenize` adds its text after the line, framed by its byte
length); every answer is one UTF-8 line split at runs of white space. An
`ok`-form command succeeds when the first word is "ok"; the words after it
are its results. A program ends when its standard input ends.

Threading: a `Program` belongs to one thread at a time, and every command's
answer is read whole before the next command is sent. The exit-time stop
may run after its owner already closed it; the second call finds the
program gone.
"""

import atexit
import os
import subprocess
import sysconfig
import unicodedata
from pathlib import Path

from ...host.logging_setup import get_logger

log = get_logger("cpp")

LM_PROGRAM = "tunewick-lm"
AUDIO_PROGRAM = "tunewick-audio"
EXE_SUFFIX = ".exe" if os.name == "nt" else ""
FOLDER_ENV = "TUNEWICK_CPP_DIR"
END_OF_TEXT = "<|endoftext|>"
# A program that ignores the end of its input gets this long, then a
# termination request and the second wait, then it is killed.
INPUT_END_SECONDS = 10
TERMINATE_SECONDS = 5

# the folder that holds the worker package: a source checkout builds the programs under it
SOURCE_ROOT = Path(__file__).resolve().parents[3]


class ProgramError(RuntimeError):
    """A native program did not start, or did not answer a command as the protocol says."""


def _data_folder():
    from ... import settings

    return settings.data_dir() / "cpp"


def candidates():
    """The folders that may hold the programs, in the order they are tried."""
    chosen = os.environ.get(FOLDER_ENV)
    if chosen:
        return [Path(chosen).expanduser()]
    return [SOURCE_ROOT / "src" / "cpp" / "build", _data_folder()]


def _holds(folder, program):
    return (folder / (program + EXE_SUFFIX)).is_file()


def program_directory(program=None):
    """The folder of the programs: one that holds both, else (for a named program) one that holds it."""
    folders = candidates()
    found = next((folder for folder in folders if _holds(folder, LM_PROGRAM) and _holds(folder, AUDIO_PROGRAM)),
                 None)
    if found is None and program is not None:
        found = next((folder for folder in folders if _holds(folder, program)), None)
    if found is None:
        checked = ", ".join(str(folder) for folder in folders)
        raise FileNotFoundError(
            f"C++ backend programs missing in {checked}. Extract the matching tunewick-cpp package into "
            f"{_data_folder()} or set {FOLDER_ENV} to its extracted directory.")
    return found.resolve()


def library_path():
    """The environment of a started program, or None to inherit the worker's.

    On Windows a started program does not find the ROCm libraries that were
    installed as Python packages, so their `bin` folders go in front of PATH.
    """
    if os.name != "nt":
        return None
    sites = {Path(sysconfig.get_paths()[name]) for name in ("purelib", "platlib")}
    folders = sorted(str(binaries) for site in sites if site.is_dir()
                     for binaries in site.glob("_rocm_sdk_*/bin") if binaries.is_dir())
    if not folders:
        return None
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join(folders + [env.get("PATH", "")])
    return env


def protocol_path(path):
    """A path as one word of a command: quoted when it holds white space or a double quote.

    A control character other than a tab is refused: a line feed or
    carriage return would end the command early and hand the rest of the
    path to the program as a command of its own.
    """
    text = str(path)
    if any(unicodedata.category(character) == "Cc" and character != "\t" for character in text):
        raise ValueError(f"The path {text!r} holds a control character, which a C++ program command cannot carry")
    if '"' in text or any(character.isspace() for character in text):
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return text


class Program:
    """One resident native program on a pipe pair; `ready` holds the words of its first line."""

    def __init__(self, command, cwd=None):
        self.name = str(command[0])
        executable = program_directory(self.name) / (self.name + EXE_SUFFIX)
        self.command = [str(executable)] + [str(word) for word in command[1:]]
        log.info("starting {}", " ".join(self.command))
        self.process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None,
                                        cwd=cwd, env=library_path())
        # no program may outlive the worker: it holds the worker's log file open
        atexit.register(self.close)
        self.ready = self.line().split()
        if not self.ready or self.ready[0] != "ready":
            self.close()
            raise ProgramError(f"{self.name} did not start")

    def send(self, data):
        """Write and flush a command (text goes as UTF-8); a program that is gone fails the command."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        try:
            self.process.stdin.write(data)
            self.process.stdin.flush()
        except (BrokenPipeError, ValueError, OSError) as error:
            word = data.split(maxsplit=1)[0].decode("utf-8", "replace") if data.strip() else ""
            raise ProgramError(f"The C++ program failed on: {word}") from error

    def line(self):
        """The next answer line without its line feed; empty once the program's output has ended."""
        raw = self.process.stdout.readline()
        return raw.decode("utf-8", errors="replace").rstrip("\n")

    def read(self, count):
        """Exactly `count` bytes of the output; fewer only when the output ends."""
        chunks = []
        while count > 0:
            chunk = self.process.stdout.read(count)
            if not chunk:
                break
            chunks.append(chunk)
            count -= len(chunk)
        return b"".join(chunks)

    def ask(self, command):
        """The result words of an `ok`-form command."""
        self.send(command + "\n")
        words = self.line().split()
        if not words or words[0] != "ok":
            raise ProgramError(f"The C++ program failed on: {command.split(maxsplit=1)[0]}")
        return words[1:]

    def close(self):
        """Stop the program: the end of its input first, then a termination request, then a kill."""
        atexit.unregister(self.close)
        process = self.process
        if process.poll() is None:
            try:
                process.stdin.close()
            except OSError:
                pass
            try:
                process.wait(INPUT_END_SECONDS)
            except subprocess.TimeoutExpired:
                log.warning("{} did not end with its input; asking it to terminate", self.name)
                process.terminate()
                try:
                    process.wait(TERMINATE_SECONDS)
                except subprocess.TimeoutExpired:
                    log.warning("{} did not terminate; killing it", self.name)
                    process.kill()
                    process.wait()
        for stream in (process.stdin, process.stdout):
            try:
                stream.close()
            except OSError:
                pass


class Tokenizer:
    """The language model's tokenizer, served by a `tunewick-lm` program.

    The DiT's text encoders use the same ids, so it serves both models.
    """

    def __init__(self, program):
        self.program = program
        self.eos_token_id = self.convert_tokens_to_ids(END_OF_TEXT)

    def encode(self, text, add_special_tokens=False):
        """Token ids of a text; text that spells a special token gives that token's one id."""
        data = text.encode("utf-8")
        # framed by its byte length, so the text may hold line feeds
        self.program.send(b"tokenize %d\n" % len(data) + data + b"\n")
        words = self.program.line().split()
        if len(words) < 2:
            raise ProgramError("The C++ program failed on: tokenize")
        return [int(word) for word in words[2:]]

    def decode(self, ids, skip_special_tokens=False):
        ids = [int(token) for token in ids]
        if not ids:
            return ""
        self.program.send(f"detokenize {len(ids)} {' '.join(map(str, ids))}\n")
        words = self.program.line().split()
        if len(words) < 2:
            raise ProgramError("The C++ program failed on: detokenize")
        length = int(words[1])
        # the text and the line feed after it
        data = self.program.read(length + 1)
        if len(data) != length + 1:
            raise ProgramError("The C++ program failed on: detokenize")
        return data[:length].decode("utf-8", errors="replace")

    def convert_tokens_to_ids(self, token):
        ids = self.encode(token)
        return ids[0] if len(ids) == 1 else None

