"""The NVRTC builtins: only their own files, linked into a private folder that comes first."""

import os

import pytest

from tunewick.backend.pytorch.vllm_runtime.nvrtc import expose_nvrtc_builtins


@pytest.fixture
def toolkit(tmp_path):
    folder = tmp_path / "humming" / "lib"
    folder.mkdir(parents=True)
    (folder / "libnvrtc-builtins.so.13.0.48").write_bytes(b"builtins")
    os.symlink("libnvrtc-builtins.so.13.0.48", folder / "libnvrtc-builtins.so.13.0")
    (folder / "libnvrtc.so.13").write_bytes(b"the compiler")
    (folder / "libcudart.so.13").write_bytes(b"another runtime")
    return folder


def test_the_builtins_and_their_links_come_first_on_the_library_path(toolkit):
    environ = {"LD_LIBRARY_PATH": "/usr/lib/a"}
    private = expose_nvrtc_builtins("compressed-tensors", lambda: toolkit, environ)
    try:
        assert private.name.startswith("tunewick-nvrtc-")
        assert sorted(path.name for path in private.iterdir()) == ["libnvrtc-builtins.so.13.0",
                                                                   "libnvrtc-builtins.so.13.0.48"]
        assert (private / "libnvrtc-builtins.so.13.0").read_bytes() == b"builtins"
        assert environ["LD_LIBRARY_PATH"] == f"{private}:/usr/lib/a"
    finally:
        for path in private.iterdir():
            path.unlink()
        private.rmdir()


@pytest.mark.parametrize("quantization, locate", [
    ("fp8", "toolkit"), (None, "toolkit"), ("compressed-tensors", None), ("compressed-tensors", "empty")],
    ids=["another-method", "unquantised", "no-package", "no-builtins"])
def test_nothing_is_exposed_when_it_does_not_apply(toolkit, tmp_path, quantization, locate):
    folders = {"toolkit": toolkit, None: None, "empty": tmp_path}
    environ = {}
    assert expose_nvrtc_builtins(quantization, lambda: folders[locate], environ) is None
    assert environ == {}
