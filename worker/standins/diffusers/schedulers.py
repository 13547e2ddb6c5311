"""`FlowMatchEulerDiscreteScheduler`: Euler steps of a flow from noise (σ = 1) to data (σ = 0).

`set_timesteps(num_inference_steps, sigmas=None, timesteps=None)`: without
a schedule, `num_inference_steps` points from 1 down, shifted by the
configured shift; given sigmas (or timesteps, in units of the training
steps) are taken as they are. A final σ of 0 is appended. `step(velocity,
timestep, sample)` moves the sample by (σ_next − σ) x velocity.
"""

import torch

from .configuration import ConfigMixin, FrozenConfig


class FlowMatchEulerDiscreteScheduler(ConfigMixin):
    def __init__(self, num_train_timesteps=1000, shift=1.0):
        self.config = FrozenConfig(num_train_timesteps=num_train_timesteps, shift=shift)
        self.timesteps = torch.zeros(0)
        self.sigmas = torch.zeros(1)
        self._index = 0

    @classmethod
    def from_pretrained(cls, folder, subfolder=None, **_):
        import json
        from pathlib import Path

        path = Path(folder) / (subfolder or "") / "scheduler_config.json"
        with open(path, encoding="utf-8") as handle:
            values = json.load(handle)
        return cls.from_config(values)

    def set_timesteps(self, num_inference_steps=None, device=None, sigmas=None, timesteps=None):
        total = self.config.num_train_timesteps
        if timesteps is not None:
            sigmas = torch.as_tensor(timesteps, dtype=torch.float32) / total
        elif sigmas is not None:
            sigmas = torch.as_tensor(sigmas, dtype=torch.float32)
        else:
            sigmas = torch.linspace(1.0, 1.0 / num_inference_steps, num_inference_steps)
            shift = self.config.shift
            sigmas = shift * sigmas / (1 + (shift - 1) * sigmas)
        self.timesteps = (sigmas * total).to(device or "cpu")
        self.sigmas = torch.cat((sigmas, torch.zeros(1))).to(device or "cpu")
        self._index = 0

    def step(self, model_output, timestep, sample, return_dict=True):
        sigma, following = self.sigmas[self._index], self.sigmas[self._index + 1]
        self._index += 1
        previous = (sample.float() + (following - sigma) * model_output.float()).to(sample.dtype)
        return FrozenConfig(prev_sample=previous) if return_dict else (previous,)
