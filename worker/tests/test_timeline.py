import numpy as np
import pytest

from tunewick.timeline import SAMPLES_PER_FRAME, Timeline, Window

F = SAMPLES_PER_FRAME


def _render(timeline, window, value=0.5, codec_tail=0):
    """What a well-behaved audio process returns for a window."""
    latent = np.full((window.end - window.start, 128), value, dtype=np.float32)
    latent[:window.overlap] = timeline.reference(window)
    pcm_start = timeline.committed - window.start * F
    pcm = np.full(((window.end - window.start) * F - codec_tail - pcm_start, 2), value, dtype=np.float32)
    return latent, pcm, pcm_start, codec_tail


def _stream(tokens, fixed_window=False):
    """Feed tokens one at a time like the pipeline does; windows and the committed cursor after each."""
    timeline = Timeline(fixed_window=fixed_window)
    windows, committed = [], []
    for available in range(1, tokens + 1):
        while (window := timeline.next_window(available, closed=False)) is not None:
            begin, published = timeline.accept(window, *_render(timeline, window))
            assert begin == (committed[-1] if committed else 0)
            windows.append((window.start, window.end))
            committed.append(timeline.committed)
    while (window := timeline.next_window(tokens, closed=True)) is not None:
        timeline.accept(window, *_render(timeline, window))
        windows.append((window.start, window.end))
        committed.append(timeline.committed)
    begin, tail = timeline.finish()
    return windows, committed, timeline.committed


@pytest.mark.parametrize("tokens, fixed, windows, committed", [
    (1000, False, [(0, 256), (0, 768), (512, 1000)], [0, 512 * F, 1000 * F]),
    (768, False, [(0, 256), (0, 768)], [0, 512 * F]),
    (100, False, [(0, 100)], [100 * F]),
    (1000, True, [(0, 768), (512, 1000)], [512 * F, 1000 * F]),
    (1500, True, [(0, 768), (512, 1280), (1024, 1500)], [512 * F, 1024 * F, 1500 * F]),
], ids=["streamed-1000", "stream-ends-on-a-window", "short-final-first-window", "fixed-1000", "fixed-1500"])
def test_windows_and_published_audio(tokens, fixed, windows, committed):
    found, cursor, final = _stream(tokens, fixed)
    assert found == windows
    assert cursor == committed
    assert final == tokens * F


def test_a_fixed_window_song_waits_for_a_full_window():
    timeline = Timeline(fixed_window=True)
    assert timeline.next_window(767, closed=False) is None
    assert timeline.next_window(768, closed=False) == Window(0, 768, 0, 0, False)


def test_windows_after_the_first_repeat_the_last_stored_frames():
    timeline = Timeline(redo=12)
    timeline.latent = np.zeros((768, 128), dtype=np.float32)
    window = timeline.next_window(2000, closed=False)
    assert (window.start, window.end, window.overlap, window.redo, window.locked) == (512, 1280, 256, 12, 244)
    assert window.stable_pcm_end == 1024 * F


def test_pending_audio_fades_into_the_next_window():
    timeline = Timeline()
    first = timeline.next_window(256, closed=False)
    timeline.accept(first, *_render(timeline, first, value=1.0))
    second = timeline.next_window(768, closed=False)
    begin, published = timeline.accept(second, *_render(timeline, second, value=0.0))
    n = 256 * F
    assert begin == 0 and len(published) == 512 * F
    # linear from the old window's audio (1.0) to the new one (0.0), both ends included
    assert published[0, 0] == 1.0 and published[n - 1, 0] == 0.0
    assert published[n // 2, 1] == pytest.approx(1 - (n // 2) / (n - 1))
    assert np.all(published[n:] == 0.0)


def _spoil(kind):
    timeline = Timeline()
    first = timeline.next_window(256, closed=False)
    timeline.accept(first, *_render(timeline, first))
    window = timeline.next_window(768, closed=False)
    latent, pcm, start, tail = _render(timeline, window)
    if kind == "stale":
        timeline.latent = timeline.latent[:200]
    elif kind == "tail":
        tail = 7
    elif kind == "short-pcm":
        pcm = pcm[:-1]
    elif kind == "width":
        latent = latent[:, :64]
    elif kind == "nan":
        pcm[5, 1] = np.nan
    elif kind == "locked":
        latent[3, 0] += 1e-6
    elif kind == "start":
        start = 10
        pcm = pcm[10:]
    return timeline, window, latent, pcm, start, tail


@pytest.mark.parametrize("kind, message", [
    ("stale", "stale DiT window"),
    ("tail", "invalid latent or decoded sample range"),
    ("short-pcm", "invalid latent or decoded sample range"),
    ("width", "invalid latent or decoded sample range"),
    ("nan", "non-finite latent or PCM"),
    ("locked", "locked prefix changed"),
    ("start", "decoded window does not cover next PCM sample"),
], ids=["stale", "tail", "short-pcm", "width", "nan", "locked", "start"])
def test_a_bad_window_is_refused_and_changes_nothing(kind, message):
    timeline, window, latent, pcm, start, tail = _spoil(kind)
    before = (len(timeline.latent), timeline.committed, len(timeline.pending))
    with pytest.raises(ValueError, match=f"^{message}$"):
        timeline.accept(window, latent, pcm, start, tail)
    assert (len(timeline.latent), timeline.committed, len(timeline.pending)) == before


def test_the_redo_frames_may_change():
    timeline, window, latent, pcm, start, tail = _spoil("none")
    latent[window.locked:window.overlap] += 0.25
    begin, published = timeline.accept(window, latent, pcm, start, 0)
    assert len(published) == 512 * F


def _song(frames=1000):
    timeline = Timeline()
    timeline.latent = np.arange(frames * 128, dtype=np.float32).reshape(frames, 128)
    timeline.committed = frames * F
    return timeline, np.arange(frames * F * 2, dtype=np.float32).reshape(-1, 2)


@pytest.mark.parametrize("frame, message", [
    (81, "retake must use an available even frame"),
    (-2, "retake must use an available even frame"),
    (1002, "retake must use an available even frame"),
], ids=["odd", "negative", "beyond-latent"])
def test_retake_cut_refusals(frame, message):
    timeline, pcm = _song()
    with pytest.raises(ValueError, match=f"^{message}$"):
        timeline.fork(frame, pcm)


def test_a_retake_cut_must_lie_in_committed_audio():
    timeline, pcm = _song()
    timeline.committed = 100 * F
    with pytest.raises(ValueError, match="^retake must start within committed audio$"):
        timeline.fork(102, pcm)


def test_a_retake_keeps_the_cut_and_locks_its_whole_overlap():
    timeline, pcm = _song()
    branch = timeline.fork(600, pcm)
    assert len(branch.latent) == 600 and branch.committed == 600 * F and branch.retake
    assert np.array_equal(branch.pending, pcm[600 * F:856 * F])
    window = branch.next_window(1200, closed=False)
    assert (window.start, window.end, window.overlap, window.redo) == (344, 1112, 256, 0)


def test_a_retake_of_a_first_packet_cuts_from_that_latent():
    timeline = Timeline(fixed_window=True)
    timeline.first_packet_latent = np.ones((512, 128), dtype=np.float32)
    timeline.committed = 512 * F
    branch = timeline.fork(100, np.zeros((512 * F, 2), dtype=np.float32))
    assert len(branch.latent) == 100 and np.all(branch.latent == 1.0)
