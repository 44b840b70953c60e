# Shared helpers of the Python tests: where the fixtures and the built orv program are, and a
# run of the program whose JSON items the tests compare against.
import json
import os
import pathlib
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
DATA_DIR = pathlib.Path(os.environ.get("ORV_TEST_DATA_DIR", SOURCE_DIR / "tests" / "data"))
BINARY_DIR = pathlib.Path(os.environ.get("ORV_BINARY_DIR", SOURCE_DIR / "build"))
ORV_PROGRAM = BINARY_DIR / "orv"


def run_program(commands):
    """The JSON items the orv program prints for the command lines."""
    arguments = [str(ORV_PROGRAM), "--json", "--no-echo"]
    for command in commands:
        arguments += ["-e", command]
    # The interpreter's preload of the sanitizer runtime is not the program's: a sanitized orv
    # links that runtime itself.
    environment = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    completed = subprocess.run(arguments, capture_output=True, text=True, env=environment,
                               check=False, timeout=600)
    return [json.loads(line) for line in completed.stdout.splitlines() if line.strip()]


@pytest.fixture
def data_dir():
    return DATA_DIR
