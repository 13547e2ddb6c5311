"""Make one song from the command line, without the service.

Starts the resident language-model and audio processes itself, runs one song
through the same pipeline and computation files the service uses, and saves
a listening WAV beside the song's raw audio. On success it prints one JSON
line on standard output; log lines go to standard error.
"""

import argparse
import json
import math
import sys
from pathlib import Path

from . import audio_output, backend
from .host import encoding, logging_setup
from .options import validate_options
from .session import Session
from .timeline import SAMPLE_RATE

log = logging_setup.get_logger("cli")


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="python -m tunewick.generate", description="Make one song.")
    backend.add_model_arguments(parser)
    parser.add_argument("--commands", help='JSON file {"lm": [argv...], "audio": [argv...]} of model processes')
    parser.add_argument("--out", default="runs", help="where the song's session folder is made")
    parser.add_argument("--caption", required=True, help="the style caption")
    parser.add_argument("--lyrics", default="", help="the lyrics")
    parser.add_argument("--duration", type=float, help="requested length in seconds (at most 600)")
    parser.add_argument("--seed", type=int, help="the seed (default: a random one)")
    parser.add_argument("--quiet", action="store_true", help="model process logs go only to the session's logs")
    parser.add_argument("--abc", action="store_true", help="write a score in ABC notation before the music")
    parser.add_argument("--score", help="an ABC file to follow instead of writing a score")
    parser.add_argument("--whole-song", action="store_true", help="render the song once after the last token")
    return parser.parse_args(argv)


def shortest(number):
    """30.0 as 30, 12.5 as 12.5."""
    if math.isfinite(number) and number == int(number):
        return str(int(number))
    return repr(number)


def generate(args):
    out = Path(args.out).absolute()
    out.mkdir(parents=True, exist_ok=True)
    log.info("Tunewick V1 Brevix: {}{} audio backend, {}{} language model", args.backend or "automatic",
             " staged" if args.staged else "", args.lm_backend or "automatic",
             "" if args.duration is None else f", {shortest(args.duration)} s")
    log.info("caption: {}", args.caption)
    score = Path(args.score).read_text(encoding="utf-8") if args.score else None
    options = validate_options({"caption": args.caption, "lyrics": args.lyrics, "seed": args.seed,
                                "duration": args.duration, "abc": args.abc, "music": True, "score": score,
                                "cfg_scale": 1, "fixed_window": True, "streaming": not args.whole_song})
    session = Session(out, options)
    log.info("session {} | {}", session.id, session.directory)

    from .pipeline import Pipeline

    commands, _ = backend.launch_commands(args)
    pipeline = Pipeline(commands, session.directory / "logs", staged=args.staged, quiet=args.quiet)
    try:
        pipeline.run(session)
    finally:
        pipeline.close()

    if session.status != "complete":
        errors = [event.get("message") or "" for event in session.events if event.get("event") == "error"]
        message = errors[-1] if errors else ""
        log.error("generation {}: {}", session.status, message)
        raise RuntimeError(f"generation {session.status}: {message} (logs: {session.directory})")
    audio = session.committed_audio()
    if not len(audio):
        raise RuntimeError("empty generated audio")
    wav = session.directory / "music.wav"
    gain = audio_output.write_wav(audio, wav)
    tokens = len((session.state or {}).get("music_tokens") or [])
    log.info("saved {} | {} music tokens, {} samples ({:.1f} s)", wav, tokens, len(audio), len(audio) / SAMPLE_RATE)
    return {"session": str(session.directory), "music_tokens": tokens, "samples": len(audio), "wav_gain": float(gain)}


def main(argv=None):
    encoding.utf8_streams()
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging_setup.configure("cli")
    try:
        result = generate(args)
    except Exception as error:
        log.error("{}", error)
        return 1
    print(json.dumps(result, ensure_ascii=False), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
