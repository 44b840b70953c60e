# The Python module gives the same numbers as the orv program on the same data: every matrix of
# a command, to the last bit, whether the data come from the CSV file by path or from a pandas
# DataFrame read from it; also the messages' values and the tables.
import numpy as np
import pandas as pd
import pytest

import orv
from conftest import DATA_DIR, run_program


def binary_fixture(folder):
    """Correlated 0/1 variables, with a few missing cells, written as CSV."""
    rng = np.random.default_rng(20240521)
    latent = rng.normal(size=(80, 1))
    values = (latent + rng.normal(size=(80, 4)) > 0).astype(float)
    values[rng.random(values.shape) < 0.05] = np.nan
    path = folder / "binary.csv"
    pd.DataFrame(values, columns=["B1", "B2", "B3", "B4"]).to_csv(path, index=False)
    return path


# (fixture file, command lines: setup first, the compared command last)
CASES = [
    ("iris.csv", ["PEARSON SEPALLEN SEPALWID PETALLEN PETALWID / PROB"]),
    ("iris.csv", ["PEARSON / BONFERRONI PAIRWISE"]),
    ("iris.csv", ["PEARSON / DUNN_SIDAK"]),
    ("iris.csv", ["COVARIANCE"]),
    ("iris.csv", ["SSCP"]),
    ("iris.csv", ["EUCLIDEAN"]),
    ("iris.csv", ["CITY / PAIRWISE"]),
    ("iris.csv", ["QSK"]),
    ("iris.csv", ["BC"]),
    ("iris.csv", ["SPEARMAN"]),
    ("iris.csv", ["GAMMA"]),
    ("iris.csv", ["MU2"]),
    ("iris.csv", ["TAU"]),
    ("iris.csv", ["BY SPECIES", "PEARSON SEPALLEN * SEPALWID PETALLEN PETALWID"]),
    ("iris.csv", ["WEIGHT PETALWID", "COVARIANCE SEPALLEN SEPALWID PETALLEN"]),
    ("iris.csv", ["FREQUENCY PETALLEN", "PEARSON SEPALLEN SEPALWID / PROB"]),
    ("iris.csv", ["PEARSON / SAMPLE 11-90"]),
    ("hbk.csv", ["PRINT LONG", "PEARSON X1 X2 X3 / HADI"]),
    ("hbk.csv", ["COVARIANCE X1 X2 X3 / HADI"]),
    ("ranks_sparse.csv", ["PRINT LONG", "PEARSON / EM"]),
    ("ranks_sparse.csv", ["COVARIANCE / EM T 4 ITER 50"]),
    ("ranks_sparse.csv", ["SPEARMAN / PAIRWISE"]),
    ("ranks_sparse.csv", ["TAU / PAIRWISE"]),
    ("ranks_ordinal.csv", ["GAMMA / PAIRWISE"]),
    ("ranks_ordinal.csv", ["MU2"]),
    ("binary.csv", ["TETRACHORIC"]),
    ("binary.csv", ["S2 / PAIRWISE"]),
    ("binary.csv", ["S3"]),
    ("binary.csv", ["S4"]),
    ("binary.csv", ["S5"]),
    ("binary.csv", ["S6 / PAIRWISE"]),
]


def fixture_path(name, tmp_path):
    return binary_fixture(tmp_path) if name == "binary.csv" else DATA_DIR / name


def check_matrix(program, ours):
    """`ours` (a full DataFrame) holds exactly the elements the program printed."""
    assert list(ours.index) == program["rows"]
    assert list(ours.columns) == program["columns"]
    assert ours.attrs["title"] == program["title"]
    assert (ours.attrs["statistic"], ours.attrs["n"]) == (program["statistic"], program.get("n"))
    values = ours.to_numpy()
    for r, row in enumerate(program["values"]):
        expected = np.array([np.nan if v is None else v for v in row], dtype=float)
        assert np.array_equal(values[r, :len(row)], expected, equal_nan=True), (r, row)
    if len(program["values"][-1]) == len(program["columns"]) > len(program["values"][0]):
        assert np.array_equal(values, values.T, equal_nan=True)  # a printed triangle, mirrored


def compare(program_items, result):
    matrices = [i for i in program_items if i["type"] == "matrix"]
    assert matrices, "the program printed no matrix"
    assert len(result.matrices) == len(matrices)
    for program, ours in zip(matrices, result.matrices):
        check_matrix(program, ours)
    messages = [i for i in program_items if i["type"] in ("message", "warning", "error")]
    ours = [m for m in result.items if m["type"] in ("message", "note", "warning", "error")]
    assert [(m["catalog"], m["number"], m["text"]) for m in messages] == \
        [(m["catalog"], m["number"], m["text"]) for m in ours]
    for program, mine in zip(messages, ours):
        assert mine["doubles"] == program["doubles"]
    tables = [i["rows"] for i in program_items if i["type"] == "table"]
    assert tables == [t["rows"] for t in result.items if t["type"] == "table"]


@pytest.mark.parametrize("source", ["path", "frame"])
@pytest.mark.parametrize("fixture,commands", CASES)
def test_every_matrix_is_the_programs(fixture, commands, source, tmp_path):
    path = fixture_path(fixture, tmp_path)
    program = run_program(["USE " + str(path)] + commands)
    program_last = program[next(i for i, item in enumerate(program)
                                if item["type"] == "message" and item["number"] == 340) + 1:]
    with orv.Session() as s:
        if source == "path":
            s.use(path)
        else:
            # round_trip: the decimal text is read exactly as the program reads it
            s.use(pd.read_csv(path, float_precision="round_trip", keep_default_na=False,
                              na_values=["", ".", "NA"]))
        for line in commands[:-1]:
            s.run(line)
        result = s.run(commands[-1])
    # What the program printed after opening the file, but for the setup commands.
    compare([i for i in program_last if i["type"] != "text"], result)
