# Sessions: opening DataFrames and arrays, bad input from Python, errors, sessions taking turns,
# threads, Ctrl-C, and silence unless asked.
import os
import signal
import threading
import time

import numpy as np
import pandas as pd
import pytest

import orv
from conftest import DATA_DIR, run_program


def numbers(rows=30, seed=1):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.normal(size=(rows, 3)), columns=["x", "y", "z"])


def test_a_frame_opens_with_numeric_and_text_columns():
    df = pd.DataFrame({"score": [1.5, np.nan, 3.0, 4.0], "n": [1, 2, 3, 4],
                       "flag": [True, False, True, True], "label": ["a", None, "c", "d"],
                       "kind": pd.Categorical(["u", "v", "u", "v"])})
    with orv.Session() as s:
        result = s.use(df)
        assert result.messages[0].integer == 5
        assert s.variables() == [("SCORE", False), ("N", False), ("FLAG", False),
                                 ("LABEL", True), ("KIND", True)]
        means = s.run("PRINT LONG\nCOVARIANCE SCORE N FLAG / PAIRWISE").matrices
        counts = [m for m in means if (m.to_numpy() == 3).any()]
        assert counts, "the NaN of SCORE is a missing value"


def test_an_array_opens_with_names_and_with_default_names():
    values = np.arange(12.0).reshape(4, 3) ** 2
    with orv.Session() as s:
        s.use(values, names=["a", "b", "c"])
        assert [n for n, _ in s.variables()] == ["A", "B", "C"]
        got = s.run("COVARIANCE").matrices[0]
        np.testing.assert_allclose(got.to_numpy(), np.cov(values, rowvar=False), rtol=1e-12)
        s.use(values.T.copy().T)  # a column-major array: strided columns
        assert [n for n, _ in s.variables()] == ["V1", "V2", "V3"]
        np.testing.assert_allclose(s.run("COVARIANCE").matrices[0].to_numpy(),
                                   np.cov(values, rowvar=False), rtol=1e-12)


class Unprintable:
    pass


# (what is passed to use(), the exception, a piece of its message)
BAD_INPUT = [
    ("a flat list", [1.0, 2.0], ValueError, "2-D"),
    ("a number", 42, TypeError, "not int"),
    ("a dict", {"a": [1.0]}, TypeError, "not dict"),
    ("a 1-D array", np.arange(5.0), ValueError, "2-D"),
    ("a 3-D array", np.zeros((2, 2, 2)), ValueError, "2-D"),
    ("names of the wrong count", (np.zeros((3, 2)), ["a"]), ValueError, "1 names for 2"),
    ("an object column of dicts", pd.DataFrame({"a": [{"k": 1}, {"k": 2}]}), TypeError,
     "dict"),
    ("an object column of objects", pd.DataFrame({"a": [Unprintable(), "x"]}), TypeError,
     "Unprintable"),
    ("complex numbers", pd.DataFrame({"a": [1j, 2j]}), TypeError, "complex"),
    ("an infinite value", pd.DataFrame({"a": [1.0, np.inf]}), orv.Error,
     "case 2, column A: an infinite value"),
    ("the missing-value code", pd.DataFrame({"a": [-1e300, 1.0]}), orv.Error,
     "missing-value code"),
    ("no columns", pd.DataFrame(), orv.Error, "empty"),
    ("too many columns", pd.DataFrame(np.zeros((1, orv._orv.max_columns + 1))), orv.Error,
     "more than %d variables" % orv._orv.max_columns),
    ("a missing file", "/nonexistent/folder/data.csv", orv.Error, "Cannot read"),
]


@pytest.mark.parametrize("case,data,exception,text", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_raises_a_clear_exception_and_keeps_the_open_data(case, data, exception,
                                                                     text):
    with orv.Session() as s:
        s.use(numbers())
        with pytest.raises(exception, match=text):
            if isinstance(data, tuple):
                s.use(data[0], names=data[1])
            else:
                s.use(data)
        # The data that were open stay open and usable.
        assert [n for n, _ in s.variables()] == ["X", "Y", "Z"]
        assert s.run("PEARSON").matrices[0].shape == (3, 3)


def test_column_names_follow_the_header_rule_of_a_file(tmp_path):
    headers = ["Sepal.Length", "household_income_a", "household_income_b", "1st", "a", "A"]
    df = pd.DataFrame(np.ones((2, len(headers))), columns=headers)
    path = tmp_path / "headers.csv"
    df.to_csv(path, index=False)
    with orv.Session() as s:
        from_file = s.use(path)
        file_names = s.variables()
        from_frame = s.use(df)
        assert s.variables() == file_names
        assert [n for n, _ in file_names][:4] == ["SEPAL_LENGTH", "HOUSEHOLD_IN",
                                                  "HOUSEHOLD_I2", "X1ST"]
        # The same note of the renamed variables as USE prints for the file.
        assert from_frame.messages[1:] == from_file.messages[1:]
        assert "Sepal.Length" in from_frame.messages[1].text
    # corr answers under the frame's own names
    assert list(orv.corr(df.assign(a=[1.0, 2.0], A=[2.0, 5.0])[["Sepal.Length", "a", "A"]]
                         .assign(**{"Sepal.Length": [0.0, 1.0]})).columns) == \
        ["Sepal.Length", "a", "A"]


def test_values_at_an_odd_address_are_copied_not_read_there():
    # A frame unpickled from a byte stream (a Dask partition) may hold its values at any
    # address; the extension itself refuses such an array, and use() hands it an aligned copy.
    values = np.array([1.5, -2.0, 4.25, 8.0, 3.0, 0.5])
    odd = np.frombuffer(b"\0" + values.tobytes(), dtype=np.float64, offset=1)
    assert not odd.flags.aligned
    with pytest.raises(ValueError, match="aligned"):
        orv._orv.use_columns(orv.Session()._session_id(), ["A"], [odd], len(odd), "<odd>")
    frame = pd.DataFrame({"A": odd, "B": values[::-1].copy()}, copy=False)
    assert not frame["A"].to_numpy().flags.aligned
    expected = pd.DataFrame({"A": values, "B": values[::-1].copy()})
    assert orv.corr(frame).to_numpy().tobytes() == orv.corr(expected).to_numpy().tobytes()
    # A frame of one block at an odd address (as a worker unpickles one): not handed over whole.
    pairs = np.column_stack([values, values[::-1]])
    block = np.frombuffer(b"\0" + pairs.tobytes(), dtype=np.float64, offset=1).reshape(pairs.shape)
    assert not block.flags.aligned
    with pytest.raises(ValueError, match="aligned"):
        orv._orv.use_columns(orv.Session()._session_id(), ["A", "B"], block, len(block), "<odd>")
    one_block = pd.DataFrame(block, columns=["A", "B"], copy=False)
    assert orv.corr(one_block).to_numpy().tobytes() == orv.corr(expected).to_numpy().tobytes()


def test_zero_rows_open_and_a_command_on_them_fails_clearly():
    with orv.Session() as s:
        s.use(pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=float)}))
        with pytest.raises(orv.Error) as raised:
            s.run("PEARSON")
        assert raised.value.messages and raised.value.messages[0].kind == "error"
    with pytest.raises(orv.Error):
        orv.corr(pd.DataFrame({"a": pd.Series([], dtype=float)}))


@pytest.mark.parametrize("call", [
    lambda s: s.run("PEARSON"), lambda s: s.use(numbers()), lambda s: s.variables()])
def test_a_closed_session_raises(call):
    s = orv.Session()
    s.close()
    with pytest.raises(ValueError, match="closed"):
        call(s)


@pytest.mark.parametrize("line,exception", [(42, TypeError), (b"PEARSON", TypeError)])
def test_a_command_line_must_be_text(line, exception):
    with orv.Session() as s, pytest.raises(exception):
        s.run(line)


@pytest.mark.parametrize("arguments,exception", [
    (dict(method="nonsense"), ValueError), (dict(method=3), TypeError),
    (dict(missing="some"), ValueError), (dict(by="nope"), KeyError),
    (dict(em={"bogus": 1}), ValueError)])
def test_corr_refuses_bad_arguments(arguments, exception):
    with pytest.raises(exception):
        orv.corr(numbers(), **arguments)


def test_errors_raise_by_default_and_are_returned_when_asked():
    with orv.Session() as s:
        s.use(numbers())
        with pytest.raises(orv.Error, match="Unknown option XX") as raised:
            s.run("PEARSON / XX")
        assert raised.value.messages[0].catalog == 6
        result = s.run("PEARSON / XX", errors="return")
        assert result.errors[0].text == raised.value.messages[0].text
        assert s.run("PEARSON").matrices, "the session goes on after an error"


def test_sessions_take_turns_each_with_its_own_data_and_settings():
    iris = pd.read_csv(DATA_DIR / "iris.csv")
    other = numbers(50)
    first, second = orv.Session(), orv.Session()
    try:
        first.use(iris)
        first.run("BY SPECIES")
        second.use(other)
        second.run("PRINT NONE")
        assert len(first.run("PEARSON SEPALLEN SEPALWID").matrices) == 3  # BY still in force
        assert second.run("PEARSON").matrices == []                     # PRINT NONE still
        second.run("PRINT")
        np.testing.assert_allclose(second.run("PEARSON").matrices[0].to_numpy(),
                                   other.corr().to_numpy(), rtol=1e-12)
        orv.corr(other)  # a convenience call in between takes a turn of its own
        assert first.run("PEARSON SEPALLEN SEPALWID").matrices[2].attrs["group"] == \
            {"SPECIES": "virginica"}
    finally:
        first.close()
        second.close()


def test_a_pending_save_stays_with_its_session(tmp_path):
    target = tmp_path / "cov.csv"
    saving, other = orv.Session(), orv.Session()
    try:
        saving.use(numbers(40, seed=2))
        other.use(numbers(40, seed=3))
        saving.run('SAVE "%s"' % target)
        other.run("PEARSON")
        assert not target.exists(), "the other session's command did not take the SAVE"
        saving.run("COVARIANCE")
        saved = pd.read_csv(target)
        assert list(saved["ROWTYPE_"]) == ["COV"] * 3
        expected = numbers(40, seed=2).cov().to_numpy()
        np.testing.assert_allclose(saved[["X", "Y", "Z"]].to_numpy()[np.tril_indices(3)],
                                   expected[np.tril_indices(3)], rtol=1e-12)
    finally:
        saving.close()
        other.close()


def test_threads_queue_and_each_gets_its_own_numbers():
    frames = [numbers(5000, seed=k) for k in range(6)]
    results = [None] * len(frames)

    def work(k):
        for _ in range(3):
            results[k] = orv.corr(frames[k], method="spearman")

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(frames))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for df, got in zip(frames, results):
        np.testing.assert_allclose(got.to_numpy(), df.corr(method="spearman").to_numpy(),
                                   rtol=1e-12)


def test_ctrl_c_abandons_the_command_and_the_session_goes_on():
    rng = np.random.default_rng(5)
    big = pd.DataFrame(rng.normal(size=(60000, 5)), columns=list("abcde"))
    with orv.Session() as s:
        s.use(big)
        timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                s.run("PEARSON / HADI")  # far more than a second of work on this many cases
        finally:
            timer.cancel()
        assert any(e.catalog == 1 and e.number == 21 for e in s.last_result.errors), \
            "the module reported that it abandoned the by-group"
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        np.testing.assert_allclose(s.run("PEARSON").matrices[0].to_numpy(),
                                   big.corr().to_numpy(), rtol=1e-12)


def test_nothing_is_printed_unless_echo_is_asked(capfd):
    with orv.Session() as s:
        s.use(numbers())
        s.run("PEARSON / XX", errors="return")
        s.run("PEARSON")
        assert capfd.readouterr() == ("", "")
        s.run("PEARSON X Y", echo=True)
        out, err = capfd.readouterr()
        assert "Pearson correlation coefficients" in out and "Number of cases: 30" in out
        assert err == ""


def test_quit_closes_the_session():
    s = orv.Session()
    s.run("QUIT")
    assert s.closed


def test_the_extension_turns_its_own_failures_into_python_exceptions():
    # A session id the engine does not know (what a closed session would send, were the
    # package not checking first) and columns that do not fit: exceptions, never a crash.
    with pytest.raises(ValueError, match="closed"):
        orv._orv.run(-5, "HELP")
    with orv.Session() as s, pytest.raises(ValueError, match="wrong length"):
        orv._orv.use_columns(s._id, ["a"], [np.zeros(3)], 4, "<test>")
    for block, text in [(np.zeros((4, 2)), "wrong shape"), (np.zeros((4, 1), dtype=np.float32),
                                                             "2-D float64"),
                        (np.zeros((4, 2))[::-1, :1], "2-D float64")]:
        with orv.Session() as s, pytest.raises(ValueError, match=text):
            orv._orv.use_columns(s._id, ["a"], block, 4, "<test>")


def test_a_latin1_file_opens_read_as_windows_1252_and_later_runs_work(tmp_path):
    # Bytes that are not UTF-8 raised UnicodeDecodeError on the way back, after the kernel had
    # closed the data that were open and opened the file; every later run raised too. Such a
    # file is now read as Windows-1252, its text converted to UTF-8.
    path = tmp_path / "latin1.csv"
    path.write_bytes(b"caf\xe9,x\n1,1\n2,4\n\xe9t\xe9,9\n")
    with orv.Session() as s:
        s.use(numbers())
        result = s.use(path)
        assert s.variables() == [("CAFE", True), ("X", False)]
        assert "read as Windows-1252 (Latin-1): it is not UTF-8" in result.messages[1].text
        assert "caf\u00e9 \u2192 CAFE" in result.messages[2].text
        groups = s.run("BY CAFE\nDESCRIBE X").groups
        assert groups == [{"CAFE": "1"}, {"CAFE": "2"}, {"CAFE": "\u00e9t\u00e9"}]


def test_use_passes_the_encoding_of_a_file_and_refuses_it_for_frames(tmp_path):
    # In ISO-8859-2 A3 F3 64 BC is "\u0141\u00f3d\u017a" (bytes.decode('iso-8859-2')).
    path = tmp_path / "latin2.csv"
    path.write_bytes(b"\xa3\xf3d\xbc,x\n1,2\n3,4\n")
    with orv.Session() as s:
        result = s.use(path, encoding="ISO-8859-2")
        assert s.variables() == [("LODZ", False), ("X", False)]
        assert "\u0141\u00f3d\u017a \u2192 LODZ" in result.messages[1].text
        with pytest.raises(TypeError, match="encoding= is for a file"):
            s.use(numbers(), encoding="ISO-8859-2")


def test_undecodable_bytes_are_replaced_as_the_json_output_replaces_them(tmp_path):
    # A truncated sequence (E2 82) is two bytes that start no valid sequence: two U+FFFD, as
    # --json writes them (Python's own "replace" would make it one). Read as UTF-8 by choice,
    # the bytes reach the output as they are.
    path = tmp_path / "bytes.csv"
    path.write_bytes(b"name,x\n\xe2\x82,1\nb\xe9,2\nok,3\n")
    commands = ['USE "%s" / ENCODING UTF-8' % path, "BY NAME", "DESCRIBE X"]
    expected = [item["values"] for item in run_program(commands) if item["type"] == "group"]
    with orv.Session() as s:
        s.use(path, encoding="UTF-8")
        assert s.run("BY NAME\nDESCRIBE X").groups == expected
    assert {"NAME": "\ufffd\ufffd"} in expected


def test_the_error_text_is_the_whole_message_with_its_hints():
    iris = pd.read_csv(DATA_DIR / "iris.csv")
    with orv.Session() as s:
        s.use(iris)
        with pytest.raises(orv.Error) as raised:
            s.run("PEARSON SEPALLENN")
    assert str(raised.value) == ("There is no variable SEPALLENN in the data file.\n"
                                 "Did you mean SEPALLEN?")


def wait_until(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting after %d s" % seconds)
        time.sleep(0.01)


def test_a_call_waiting_for_its_turn_wakes_for_ctrl_c(tmp_path):
    # One thread's USE reads a FIFO nobody writes to yet, holding the kernel; the main thread's
    # call waits for its turn, and a Ctrl-C must end that wait rather than wait for the other.
    fifo = tmp_path / "data.fifo"
    os.mkfifo(fifo)
    holder, waiter = orv.Session(), orv.Session()
    waiter.use(numbers())
    released_late = threading.Event()
    outcome = []

    def hold():
        outcome.append(holder.use(fifo, errors="return"))

    thread = threading.Thread(target=hold)
    thread.start()
    writer = []

    def reader_is_in():  # opening for writing succeeds once the kernel has the FIFO open
        try:
            writer.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            return True
        except OSError:
            return False

    def release(late):
        if late:
            released_late.set()
        if writer:
            os.write(writer[0], b"a,b\n1,2\n3,5\n4,4\n")
            os.close(writer.pop())

    try:
        wait_until(reader_is_in)
        # A deadline: without the fix the main thread waits until the holder is released.
        watchdog = threading.Timer(30, release, (True,))
        watchdog.start()
        interrupt = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        interrupt.start()
        with pytest.raises(KeyboardInterrupt):
            waiter.run("PEARSON")
        assert not released_late.is_set(), "the wait ended only when the other call did"
        assert thread.is_alive()
        watchdog.cancel()
        release(False)
        thread.join(60)
        assert not thread.is_alive()
        assert [n for n, _ in holder.variables()] == ["A", "B"]
        np.testing.assert_allclose(waiter.run("PEARSON").matrices[0].to_numpy(),
                                   numbers().corr().to_numpy(), rtol=1e-12)
    finally:
        release(False)
        thread.join(60)
        holder.close()
        waiter.close()


def raises_a_timeout_within(seconds, call):
    """Runs call() with an alarm-based timeout whose handler raises TimeoutError; true when
    it went off while the call ran (the call must take far longer than `seconds`)."""
    state = {"running": False, "seen": []}

    def timeout(signum, frame):
        state["seen"].append(state["running"])
        raise TimeoutError("the call took too long")

    previous = signal.signal(signal.SIGALRM, timeout)
    try:
        with pytest.raises(TimeoutError):
            state["running"] = True
            signal.setitimer(signal.ITIMER_REAL, seconds)
            call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return state["seen"] == [True]


def test_a_run_that_ends_in_a_timeout_exception_writes_no_save(tmp_path):
    target = tmp_path / "cov.csv"
    rng = np.random.default_rng(5)
    big = pd.DataFrame(rng.normal(size=(60000, 5)), columns=list("abcde"))
    with orv.Session() as s:
        s.use(big)
        s.run('SAVE "%s"' % target)
        # HADI on 60,000 cases: far longer than the alarm's 50 ms
        assert raises_a_timeout_within(0.05, lambda: s.run("COVARIANCE / HADI"))
        assert not target.exists(), "the call that raised wrote the SAVE file"
        assert [p.name for p in tmp_path.iterdir()] == [], "no temporary file is left"
        s.run("COVARIANCE")  # the SAVE stayed pending: the next command writes it
        saved = pd.read_csv(target)
        np.testing.assert_allclose(saved[list("ABCDE")].to_numpy()[np.tril_indices(5)],
                                   big.cov().to_numpy()[np.tril_indices(5)], rtol=1e-10)


def test_a_use_that_ends_in_a_timeout_exception_keeps_the_open_data():
    rng = np.random.default_rng(6)
    big = pd.DataFrame(rng.normal(size=(5_000_000, 3)), columns=["p", "q", "r"])
    small = numbers().assign(g=np.arange(30) % 2)
    # The alarm goes off within the kernel's copy of 15,000,000 values: at a fifth of the
    # shortest time that copy takes here (on many threads about ten milliseconds; the first copy
    # of a process takes longer).
    copy_seconds = float("inf")
    for _ in range(3):
        with orv.Session() as probe:
            start = time.perf_counter()
            probe.use(big)
            copy_seconds = min(copy_seconds, time.perf_counter() - start)
    with orv.Session() as s:
        s.use(small)
        s.run("BY G")  # the data side of the open data, kept whole
        assert raises_a_timeout_within(max(copy_seconds / 5, 1e-4), lambda: s.use(big))
        assert [n for n, _ in s.variables()] == ["X", "Y", "Z", "G"]
        result = s.run("PEARSON X Y")
        assert result.groups == [{"G": 0.0}, {"G": 1.0}]
        for matrix, (_, group) in zip(result.matrices, small.groupby("g")):
            np.testing.assert_allclose(matrix.to_numpy(), group[["x", "y"]].corr().to_numpy(),
                                       rtol=1e-12)


def test_a_second_session_opens_many_text_columns_under_a_low_open_file_limit(tmp_path):
    # A soft limit of 300 open files (hard 700) set before orv is imported: the engine raises the
    # soft limit to the hard one, and an open file's text columns hold no descriptors, so two
    # sessions open a file of 200 text columns. In a child, as the limit is the process's.
    import subprocess
    import sys
    header = ["X", "Y"] + [f"T{k}" for k in range(200)]
    rows = [",".join([str(i), str(i * i % 17)] + [f"w{k}_{i}" for k in range(200)])
            for i in range(50)]
    path = tmp_path / "strings.csv"
    path.write_text(",".join(header) + "\n" + "\n".join(rows) + "\n")
    script = (
        "import resource, sys\n"
        "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (300, min(hard, 700)))\n"
        "import orv\n"
        "first, second = orv.Session(), orv.Session()\n"
        "first.use(sys.argv[1]); second.use(sys.argv[1])\n"
        "cases = second.run('PEARSON X Y').messages[-1].integer\n"
        "print(resource.getrlimit(resource.RLIMIT_NOFILE)[0], cases)\n"
    )
    completed = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                               text=True, timeout=120, check=False)
    assert completed.returncode == 0, completed.stderr
    import resource
    hard = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 700)
    assert completed.stdout.split() == [str(hard), "50"], completed.stdout + completed.stderr
