"""`AutoModel.from_pretrained(folder, trust_remote_code=True, ...)`: a model whose code ships in its folder.

The folder's `config.json` names the class under `auto_map.AutoModel` as
"module.Class"; the module is loaded from the folder itself and the class's
own `from_pretrained(folder, **options)` builds the model. Without
`trust_remote_code` such a folder is refused, as the library refuses it.
"""

import importlib.util
import json
import sys
from pathlib import Path


class AutoModel:
    @classmethod
    def from_pretrained(cls, folder, trust_remote_code=False, local_files_only=False, **options):
        folder = Path(folder)
        config = json.loads((folder / "config.json").read_text(encoding="utf-8"))
        target = (config.get("auto_map") or {}).get("AutoModel")
        if not target:
            raise ValueError(f"{folder} names no model class")
        if not trust_remote_code:
            raise ValueError(f"{folder} holds its own model code; load it with trust_remote_code=True")
        module_name, class_name = target.rsplit(".", 1)
        name = f"transformers_modules.{folder.name}.{module_name}"
        spec = importlib.util.spec_from_file_location(name, folder / f"{module_name}.py")
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
        return getattr(module, class_name).from_pretrained(str(folder), **options)
