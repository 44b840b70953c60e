# SPSS and Stata files from Python: Session.use(path) and orv.corr(path) open them through the
# kernel's USE, so they give the matrix R's cor gives on the file read by haven with the
# user-missing codes applied (tests/data/statfiles/survey_cor.csv, make_statfiles.R).
import numpy as np
import pandas as pd
import pytest

import orv

NAMES = ["ID", "AGE", "Q1", "INCOME", "SCORE_AFTER_"]


@pytest.mark.parametrize("name", ["survey.sav", "survey.zsav"])
def test_corr_of_an_spss_file_is_rs_cor_with_user_missing_applied(data_dir, name):
    expected = pd.read_csv(data_dir / "statfiles" / "survey_cor.csv", index_col=0).to_numpy()
    got = orv.corr(str(data_dir / "statfiles" / name))
    np.testing.assert_allclose(got.loc[NAMES, NAMES].to_numpy(), expected, rtol=0, atol=1e-12)


def test_session_use_of_a_stata_file_notes_its_codes_and_dates(data_dir, tmp_path):
    session = orv.Session()
    result = session.use(data_dir / "statfiles" / "visits.dta")
    texts = [m.text for m in result.messages]
    assert any("RATING (.a .b)" in t for t in texts), texts
    assert any("VISIT (days since 1 January 1960)" in t for t in texts), texts
    cut = tmp_path / "cut.sav"
    cut.write_bytes((data_dir / "statfiles" / "survey.sav").read_bytes()[:900])
    with pytest.raises(orv.Error, match="damaged or cut short"):
        session.use(cut)
