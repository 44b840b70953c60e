# Everyday DataFrames: what each kind of frame gives orv.corr, against pandas on the frame pandas
# itself would compute from (pd.to_numeric of an object column, 1/0 for True/False), or the
# exact error it gets, which names the column.
import decimal

import numpy as np
import pandas as pd
import pytest

import orv

RNG = np.random.default_rng(11)
VALUES = RNG.normal(size=(40, 3))


def expected_corr(frame):
    """pandas' listwise matrix of the frame read as numbers."""
    numbers = frame.apply(lambda c: pd.to_numeric(c.map(
        lambda v: float(v) if isinstance(v, (bool, np.bool_)) else v)).astype(float))
    return numbers.dropna().corr()


def mixed_objects():
    return pd.DataFrame({"a": [1, 2, "3", 4.5, None, "6.25", np.int64(7)],
                         "b": [1.0, 2, 3, 4, 5, 6, 8]})


def object_bools():
    # what pd.read_csv gives for a yes/no column with a gap: True/False/NaN objects
    flag = pd.Series([True, False, np.nan, True, False, True, None, False], dtype=object)
    return pd.DataFrame({"flag": flag, "x": np.arange(8.0) ** 1.5})


def nullable():
    return pd.DataFrame({
        "i": pd.array([1, 2, None, 4, 5, 7], dtype="Int64"),
        "b": pd.array([True, False, True, None, False, True], dtype="boolean"),
        "f": pd.array([0.5, None, 2.5, 3.0, 4.5, 1.0], dtype="Float64")})


# (case, the frame, how pandas computes the same matrix)
FRAMES = [
    ("integer names", pd.DataFrame(VALUES), lambda df: df.corr()),
    ("MultiIndex names", pd.DataFrame(VALUES, columns=pd.MultiIndex.from_tuples(
        [("a", "x"), ("a", "y"), ("b", "")])), lambda df: df.corr()),
    ("float and datetime names", pd.DataFrame(VALUES, columns=[0.5, pd.Timestamp(
        "2024-01-01"), "z"]), lambda df: df.corr()),
    ("mixed objects", mixed_objects(), expected_corr),
    ("numeric strings with blanks", pd.DataFrame({
        "s": pd.Series(["1", " 2 ", "3e0", "", "5.5", None], dtype=object),
        "t": [2.0, 1.0, 4.0, 3.0, 6.0, 5.0]}), expected_corr),
    ("object bools", object_bools(), expected_corr),
    ("nullable Int64, boolean, Float64", nullable(), expected_corr),
]


@pytest.mark.parametrize("case,frame,expected", FRAMES, ids=[c[0] for c in FRAMES])
def test_everyday_frames_give_the_matrix_pandas_gives(case, frame, expected):
    ours = orv.corr(frame)
    theirs = expected(frame)
    assert list(ours.index) == list(theirs.index)
    assert list(ours.columns) == list(theirs.columns)
    np.testing.assert_allclose(ours.to_numpy(), theirs.to_numpy(), rtol=1e-12, atol=1e-14)


def test_a_multiindex_frame_answers_under_its_multiindex_and_by_works_on_labels():
    frame = pd.DataFrame(VALUES, columns=pd.MultiIndex.from_tuples(
        [("a", "x"), ("a", "y"), ("b", "")]))
    assert isinstance(orv.corr(frame).index, pd.MultiIndex)
    named = pd.DataFrame(VALUES, columns=[1, 2, 3]).assign(g=np.arange(40) % 2)
    expected = named.groupby("g").corr().to_numpy()
    for by in ("g", ["g"], ("g",)):  # a tuple that is no label is a list of labels
        np.testing.assert_allclose(orv.corr(named, by=by).to_numpy(), expected, rtol=1e-12)
    frame[("g", "")] = np.arange(40) % 2  # a tuple that is a label is one MultiIndex column
    grouped = orv.corr(frame, by=("g", ""))
    np.testing.assert_allclose(grouped.to_numpy(), frame.groupby(("g", "")).corr().to_numpy(),
                               rtol=1e-12)


def surrogate_text():
    return pd.DataFrame({"x": [1.0, 2.0], "label": ["ok", "caf\udce9"]})


# (case, the frame, the exception, a passage of its text)
REFUSED = [
    ("Decimal values", pd.DataFrame({"a": [decimal.Decimal("1.5"), decimal.Decimal("2")]}),
     TypeError, "column 'a' holds Decimal values (Decimal('1.5')): orv computes in floats; "
     "convert the column with .astype(float) if that precision is enough"),
    ("an integer beyond a float", pd.DataFrame({"a": [1, 10 ** 400]}, dtype=object),
     ValueError, "column 'a', case 2: the integer of 401 digits is beyond the range of a float "
     "(about 1.8e308); scale the column or drop the case"),
    ("an integer beyond a float among strings",
     pd.DataFrame({"a": ["3", 10 ** 400]}, dtype=object), ValueError,
     "column 'a', case 2: the integer of 401 digits is beyond the range of a float"),
    ("a lone surrogate in a text", surrogate_text(), ValueError,
     "column 'label', case 2 holds '\\udce9' at position 3, which is not a character"),
    ("a lone surrogate in a name", pd.DataFrame({"caf\udce9": [1.0, 2.0]}), ValueError,
     "the column name 'caf\\udce9' holds '\\udce9' at position 3"),
    ("a dict among numbers", pd.DataFrame({"a": [1, {"k": 2}]}), TypeError,
     "column 'a' holds a dict value ({'k': 2}): a column must hold numbers, strings or "
     "True/False"),
    ("an all-missing column", pd.DataFrame({"a": [1.0, 2.0, 3.0], "c": [np.nan] * 3}),
     orv.Error, "\nColumn 'c' has no values (every value is missing): leave it out"),
    ("more columns than a file has", pd.DataFrame(np.zeros((2, orv._orv.max_columns + 1))),
     orv.Error, "<DataFrame>:1:%d: the data file has more than %d variables"
     % (orv._orv.max_columns + 1, orv._orv.max_columns)),
    ("more columns than a command takes", pd.DataFrame(np.ones((2, orv._orv.max_variables + 1))),
     ValueError, "the data have %d numeric columns to analyse and a command takes at most %d: "
     "choose the columns (columns=[...])" % (orv._orv.max_variables + 1, orv._orv.max_variables)),
    ("0 rows", pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=float)}),
     orv.Error, "No cases to analyse"),
]


@pytest.mark.parametrize("case,frame,exception,text", REFUSED, ids=[c[0] for c in REFUSED])
def test_refusals_name_the_column_and_say_what_to_do(case, frame, exception, text):
    with pytest.raises(exception) as raised:
        orv.corr(frame)
    assert text in str(raised.value)


def test_a_frame_wider_than_the_kernel_opens_says_the_limit_and_columns_chooses():
    limit = orv._orv.max_columns
    wide = pd.DataFrame(RNG.normal(size=(20, limit + 1)))
    for call in (orv.corr, orv.describe):
        with pytest.raises(orv.Error, match="The data have %d columns and orv opens at most "
                                            "%d: choose the columns" % (limit + 1, limit)):
            call(wide)
    chosen = orv.corr(wide, columns=[5, limit, 0])
    np.testing.assert_allclose(chosen.to_numpy(), wide[[5, limit, 0]].corr().to_numpy(),
                               rtol=1e-12)
    assert list(orv.describe(wide, columns=[7, 8]).index) == [7, 8]


def test_a_frame_of_300_columns_opens_whole():
    # Wider than the 256 columns the kernel once opened: numpy's corrcoef is the reference.
    wide = pd.DataFrame(RNG.normal(size=(50, 300)), columns=["x%d" % k for k in range(300)])
    np.testing.assert_allclose(orv.corr(wide).to_numpy(), np.corrcoef(wide.to_numpy().T),
                               rtol=1e-12, atol=1e-14)
    summary = orv.describe(wide)
    assert list(summary.index) == list(wide.columns)


def test_a_refusal_inside_map_is_raised_not_an_early_end():
    # A bare StopIteration out of the converter ended map() silently: one result, no error.
    good = pd.DataFrame(VALUES[:, :2], columns=["a", "b"])
    bad = pd.DataFrame({"a": [1, object()], "b": [1.0, 2.0]})
    with pytest.raises(TypeError, match="column 'a' holds a object value"):
        list(map(orv.corr, [good, bad, good, good]))


def test_an_object_column_of_numbers_and_words_is_text_with_a_note():
    frame = pd.DataFrame({"a": [1, "two", 3.5, None], "b": [1.0, 2, 3, 4]})
    with orv.Session() as s:
        result = s.use(frame)
        assert s.variables() == [("A", True), ("B", False)]
        assert result.message(561, catalog=1).text == \
            "Column a mixes numbers and text: it is read as text."
        assert s.run("DESCRIBE").tables[0].iloc[0, 1] == "text"
    with orv.Session() as s:  # strings alone are plain text, without the note
        with pytest.raises(LookupError):
            s.use(pd.DataFrame({"w": ["x", "y"]})).message(561)
        # "nan" is text to pd.to_numeric too
        s.use(pd.DataFrame({"w": pd.Series(["nan", "1"], dtype=object)}))
        assert s.variables() == [("W", True)]


def test_a_float64_frame_reaches_the_kernel_without_a_copy(monkeypatch):
    handed = []
    real = orv._orv.use_columns

    def spy(session, names, columns, *rest):
        handed.append(columns)
        return real(session, names, columns, *rest)

    monkeypatch.setattr(orv._orv, "use_columns", spy)
    rng = np.random.default_rng(4)
    block = pd.DataFrame(rng.normal(size=(1000, 4)), columns=list("abcd"))
    mixed = block.assign(kind=np.where(np.arange(1000) % 2, "odd", "even"))
    for frame in (block, mixed, block.T.copy().T):  # one block, several, a column-major one
        handed.clear()
        ours = orv.corr(frame)
        np.testing.assert_allclose(ours.to_numpy(), block.corr().to_numpy(), rtol=1e-12)
        given = handed[0]
        for j in range(4):  # the float64 columns a..d, each handed over as a view
            column = given[:, j] if isinstance(given, np.ndarray) else given[j]
            assert np.shares_memory(column, frame.iloc[:, j].to_numpy()), "column %d copied" % j
    assert isinstance(handed[0], np.ndarray), "a frame of one float64 block goes over whole"
