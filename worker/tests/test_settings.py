"""The worker's settings reader and writer on real files."""

import fcntl
import json
import subprocess
import sys
import threading
import time

import pytest

from engine_process import WORKER
from tunewick import settings


@pytest.fixture
def config(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    return tmp_path / "config" / "tunewick"


def test_an_update_merges_at_the_top_level_and_keeps_the_format(config):
    config.mkdir(parents=True)
    (config / "settings.json").write_text('{"models": "/m", "launch": {"mode": "auto"}, "old": 1}', encoding="utf-8")
    settings.update(sheetsage2="/opt/Пение", old=None)
    text = (config / "settings.json").read_text(encoding="utf-8")
    assert text == ('{\n  "models": "/m",\n  "launch": {\n    "mode": "auto"\n  },\n'
                    '  "sheetsage2": "/opt/Пение"\n}\n')
    assert sorted(path.name for path in config.iterdir()) == ["settings.json", "settings.lock"]


@pytest.mark.parametrize("saved, models", [
    (None, WORKER / "models"),
    ({"models": ""}, WORKER / "models"),
    ({"models": "/data/models"}, "/data/models"),
    ('{"models": "/data/mod', WORKER / "models"),
], ids=["no-file", "empty", "saved", "damaged"])
def test_the_models_folder(config, saved, models):
    if saved is not None:
        config.mkdir(parents=True)
        text = saved if isinstance(saved, str) else json.dumps(saved)
        (config / "settings.json").write_text(text, encoding="utf-8")
    assert str(settings.directory("models")) == str(models)


def test_an_update_leaves_a_damaged_file_alone(config):
    config.mkdir(parents=True)
    (config / "settings.json").write_text('{"models": "/m"', encoding="utf-8")
    with pytest.raises(ValueError):
        settings.update(sheetsage2="/opt/s")
    assert (config / "settings.json").read_text(encoding="utf-8") == '{"models": "/m"'


def test_an_update_waits_for_the_lock_the_programs_take(config):
    config.mkdir(parents=True)
    with open(config / "settings.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        writer = threading.Thread(target=settings.update, kwargs={"audio": "/songs"})
        writer.start()
        time.sleep(0.3)
        assert writer.is_alive() and not (config / "settings.json").exists()
    writer.join(5)
    assert settings.saved() == {"audio": "/songs"}


WRITER = """
import sys
sys.path.insert(0, sys.argv[1])
from tunewick import settings
for n in range(40):
    settings.update(**{sys.argv[2]: n})
"""


def test_writers_in_several_processes_lose_nothing(config, tmp_path):
    env = {"XDG_CONFIG_HOME": str(tmp_path / "config"), "PATH": "/usr/bin:/bin"}
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(WORKER), f"key{n}"], env=env) for n in range(4)]
    for writer in writers:
        assert writer.wait(60) == 0
    assert settings.saved() == {f"key{n}": 39 for n in range(4)}
    assert [path.name for path in config.iterdir() if path.suffix == ".tmp"] == []
