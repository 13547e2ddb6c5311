import tomllib

import pytest
from packaging.markers import default_environment
from packaging.requirements import Requirement

LINUX_X86 = dict(default_environment(), sys_platform="linux", platform_machine="x86_64",
                 platform_system="Linux", python_version="3.13", python_full_version="3.13.1")


@pytest.fixture(scope="module")
def project(worker_root):
    with open(worker_root / "pyproject.toml", "rb") as handle:
        return tomllib.load(handle)


def test_metadata(project):
    meta = project["project"]
    assert meta["name"] == "tunewick"
    assert meta["version"] == "0.3.2"
    assert meta["description"] == (
        "Tunewick V1 Brevix: text to full songs with a language model, a DiT and an audio decoder")
    assert meta["requires-python"] == ">=3.12"
    # run as a module, never through an entry point
    assert "scripts" not in meta and "entry-points" not in meta and "gui-scripts" not in meta
    assert project["build-system"] == {"requires": ["setuptools>=68"], "build-backend": "setuptools.build_meta"}


def test_base_dependencies(project):
    assert project["project"]["dependencies"] == [
        "numpy>=2.3", "scipy>=1.18", "pyyaml>=6.0", "soundfile>=0.13", "tinytag>=2.3",
        "loguru>=0.7", "transformers>=5.20", "safetensors>=0.8", "py3langid>=0.3,<0.4",
    ]


def test_extras_and_what_linux_installs(project):
    extras = project["project"]["optional-dependencies"]
    assert list(extras) == ["audiocpp", "mlx", "pytorch", "yue2", "orv15", "orv10", "yue2-rocm",
                            "orv15-rocm", "encoder-quant", "vllm"]

    def on_linux(extra):
        found = []
        for text in extras[extra]:
            requirement = Requirement(text)
            if requirement.marker is None or requirement.marker.evaluate(LINUX_X86):
                found.append(str(requirement.name) + str(requirement.specifier))
        return sorted(found)

    assert on_linux("mlx") == []
    assert on_linux("pytorch") == ["compressed-tensors>=0.17", "flash-linear-attention>=0.6", "torch>=2.14"]
    assert on_linux("vllm") == ["vllm>=0.34"]
    assert on_linux("orv15") == ["diffusers==0.43.0", "torch>=2.14"]
    assert on_linux("orv15-rocm") == ["diffusers==0.43.0"]
    assert on_linux("audiocpp") == ["espeakng-loader==0.2.4"]
    mac = dict(LINUX_X86, sys_platform="darwin", platform_machine="arm64", platform_system="Darwin")
    assert all(Requirement(text).marker.evaluate(mac) for text in extras["mlx"])
    assert not Requirement(extras["pytorch"][1]).marker.evaluate(mac)


def test_packages_and_data(project):
    tools = project["tool"]
    assert tools["setuptools"]["packages"]["find"]["include"] == ["tunewick*"]
    data = tools["setuptools"]["package-data"]["tunewick"]
    assert "data/*.json" in data and "backend/pytorch/vllm_runtime/vllm_plugins/*/*" in data
    assert len(data) == 9


def test_uv_settings(project):
    uv = project["tool"]["uv"]
    assert uv["environments"] == [
        "(sys_platform == 'linux' and platform_machine != 's390x') or "
        "(sys_platform == 'darwin' and platform_machine == 'arm64') or "
        "(sys_platform == 'win32' and platform_machine == 'AMD64' and python_version == '3.13')"
    ]
    assert uv["constraint-dependencies"] == ["apache-tvm-ffi>=0.1.16; sys_platform == 'win32'"]
    (index,) = uv["index"]
    assert index["name"] == "pytorch-cu130" and index["explicit"] is True
    for name in ("torch", "torchvision", "torchaudio"):
        assert uv["sources"][name] == [{"index": "pytorch-cu130", "marker": "sys_platform == 'win32'"}]
    (wheel,) = uv["sources"]["vllm"]
    assert wheel["url"].endswith(".whl") and wheel["marker"] == "sys_platform == 'win32'"
