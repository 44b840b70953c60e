# The README's "From Python" example runs as shown from the project root (against the build
# under test) and prints what it says.
import re
import subprocess

from conftest import BINARY_DIR, SOURCE_DIR


def readme_example():
    readme = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## From Python"):]
    return re.search(r"```sh\n(.*?)```", section, re.S).group(1)


def test_the_readme_example_runs():
    script = readme_example().replace("PYTHONPATH=build/python", "PYTHONPATH=%s/python"
                                      % BINARY_DIR)
    completed = subprocess.run(["bash", "-c", script], cwd=SOURCE_DIR, capture_output=True,
                               text=True, timeout=300, check=False)
    assert completed.returncode == 0, completed.stderr
    assert "Bartlett's test" in completed.stdout
    assert "McarTest(statistic=" in completed.stdout
