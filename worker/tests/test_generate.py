"""The one-song command run as a program with the tiny model processes."""

import json
import subprocess
import sys

import pytest
import soundfile

from engine_process import commands_file, environment, group_members
from tunewick.generate import shortest
from tunewick.timeline import SAMPLES_PER_FRAME


def _generate(tmp_path, *arguments, audio=None):
    command = [sys.executable, "-m", "tunewick.generate", "--out", str(tmp_path / "runs"),
               "--commands", str(commands_file(tmp_path, audio=audio)), *arguments]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=environment(tmp_path), start_new_session=True)
    out, err = process.communicate(timeout=120)
    # every model process has ended with the command
    assert group_members(process.pid) == []
    return process.returncode, out, err


def test_one_song_is_saved_as_a_listening_wav(tmp_path):
    code, out, err = _generate(tmp_path, "--caption", "a tiny song", "--duration", "12.5", "--seed", "3")
    assert code == 0, err
    lines = out.splitlines()
    assert len(lines) == 1
    result = json.loads(lines[0])
    assert list(result) == ["session", "music_tokens", "samples", "wav_gain"]
    assert result["music_tokens"] == 312 and result["samples"] == 312 * SAMPLES_PER_FRAME
    assert result["wav_gain"] > 0
    wav = soundfile.info(f"{result['session']}/music.wav")
    assert (wav.samplerate, wav.channels, wav.frames, wav.subtype) == (48000, 2, 312 * SAMPLES_PER_FRAME, "PCM_24")
    assert "| INFO    | cli | Tunewick V1 Brevix: automatic audio backend, automatic, 12.5 s language model" in err
    assert f"| cli | session {result['session'].rsplit('/', 1)[1]} | {result['session']}" in err


def test_a_failed_song_names_its_session_folder(tmp_path):
    code, out, err = _generate(tmp_path, "--caption", "doomed", "--duration", "12", "--seed", "13",
                               audio={"fail_seed": 13})
    assert code == 1 and out == ""
    sessions = list((tmp_path / "runs").iterdir())
    assert len(sessions) == 1 and (sessions[0] / "events.jsonl").is_file()
    assert f"generation failed: tiny DiT failure (logs: {sessions[0]})" in err


def test_a_run_without_a_caption_stops_at_the_parser(tmp_path):
    code, out, err = _generate(tmp_path, "--duration", "12")
    assert code == 2 and out == ""
    assert "the following arguments are required: --caption" in err
    assert not (tmp_path / "runs").exists()


@pytest.mark.parametrize("number, text", [(30.0, "30"), (12.5, "12.5"), (0.1, "0.1"), (600.0, "600")],
                         ids=["whole", "half", "tenth", "largest"])
def test_durations_are_written_in_their_shortest_form(number, text):
    assert shortest(number) == text
