"""Project paths: the project root, the configuration directory and output paths.

The project root is the directory named by the environment variable ``VARNOLT_ROOT``
(the working directory when it is unset or empty); the configuration directory is the
one named by ``VARNOLT_CONFIG_DIR`` (``<root>/config`` when unset or empty). A relative
``VARNOLT_CONFIG_DIR`` is taken relative to the project root. Both variables are read on
every call, so a process can be pointed elsewhere before it loads its configuration.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Union

ROOT_ENV = "VARNOLT_ROOT"
CONFIG_DIR_ENV = "VARNOLT_CONFIG_DIR"


class CoreUtil:
    """Path helpers shared by the configuration loader, the engines and the generator."""

    @classmethod
    def get_root_path(cls) -> Path:
        """The project root directory (absolute)."""
        root = os.environ.get(ROOT_ENV)
        return Path(root).absolute() if root else Path.cwd()

    @classmethod
    def get_config_path(cls) -> Path:
        """The configuration directory (absolute)."""
        config_dir = os.environ.get(CONFIG_DIR_ENV)
        if not config_dir:
            return cls.get_root_path() / "config"
        path = Path(config_dir)
        return path if path.is_absolute() else cls.get_root_path() / path

    @classmethod
    def get_path(cls, path: Union[str, os.PathLike]) -> Path:
        """The path for ``path``; a relative one is taken relative to the project root."""
        result = Path(path)
        return result if result.is_absolute() else cls.get_root_path() / result

    @classmethod
    def remove_path(cls, path: Union[str, os.PathLike]) -> bool:
        """Deletes the file at ``path``; returns whether a file was deleted.

        A missing file is not an error; any other failure (a directory, no permission)
        propagates.
        """
        try:
            Path(path).unlink()
        except FileNotFoundError:
            return False
        return True
