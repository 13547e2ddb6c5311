"""A new terminal as the README describes it: a clean environment (a home folder and the search path,
nothing of the terminal that ran the set-up), one `. scripts/env`, then a song from the command line in a
folder whose data root holds the models, found the way the README says: the nearest folder upwards that
holds a folder named `tunewick`."""

import os
import shlex
import socket
import subprocess

import pytest
import soundfile

from service_process import PROGRAM, ROOT

pytestmark = pytest.mark.long


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.skipif(not PROGRAM.is_file(), reason="the programs are not built (scripts/build)")
def test_a_new_terminal_makes_a_song_after_one_line(tiny_models, tmp_path):
    root = tmp_path / "music"
    (root / "tunewick").mkdir(parents=True)
    (root / "models").symlink_to(tiny_models)
    work = root / "today"
    work.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    commands = (f". {shlex.quote(str(ROOT))}/scripts/env && cd {shlex.quote(str(work))} && "
                "tunewick run 'a calm folk song with a soft voice' --duration 3 -o song.flac; made=$?; "
                "tunewick service stop; exit $made")
    # Only the service's address besides: the default port may be another service's on a shared machine.
    clean = [f"HOME={home}", f"PATH={os.environ['PATH']}", f"TUNEWICK_HOST=http://127.0.0.1:{_free_port()}"]
    done = subprocess.run(["env", "-i", *clean, "bash", "-c", commands], capture_output=True, text=True,
                          timeout=900)
    log = home / ".config" / "tunewick" / "service.log"
    assert done.returncode == 0, done.stderr + (log.read_text() if log.is_file() else "")
    info = soundfile.info(work / "song.flac")
    assert (info.samplerate, info.channels, round(info.duration, 2)) == (48000, 2, 3.0)
    # the song library went beside the models, in the data root
    assert any((root / "outputs" / "versions").iterdir())
    assert "Service stopped at " in done.stdout
