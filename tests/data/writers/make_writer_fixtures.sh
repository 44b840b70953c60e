#!/bin/sh
# Writes the files other tools write by default, for the reader's tests; each file's values
# are fixed by the command that wrote it. Run once from tests/data/writers:
#   sh make_writer_fixtures.sh      (R 4.2 from r-base-core, pandas 1.5 and NumPy 1.24 from Debian)
set -e
Rscript -e '
write.csv(head(mtcars, 3), "r_write_csv_rownames.csv")
write.csv(head(iris, 3), "r_write_csv_iris.csv", row.names = FALSE)
write.csv2(data.frame(len = c(1.5, -2.25, NA), dose = c("low", "high;er", "mid"),
                      n = c(10L, 20L, 30L)), "r_write_csv2.csv", row.names = FALSE)
write.table(head(iris, 3), "r_write_table_tab.tsv", sep = "\t", quote = FALSE,
            row.names = FALSE)
write.table(head(airquality, 3), "r_write_table_rownames.tsv", sep = "\t")
write.table(head(mtcars, 3), "r_write_table_rownames_comma.csv", sep = ",")
write.table(data.frame(x = c(1.5, NA, -3), name = c("a b", "c", NA)), "r_write_table_default.txt")
write.table(data.frame(x = c(1.5, NA, -3), name = c("a b", "c", NA)), "r_write_table_default_norownames.txt",
            row.names = FALSE)
write.csv(head(iris, 3), bzfile("r_write_csv_iris.csv.bz2"), row.names = FALSE)
write.csv(head(iris, 3), xzfile("r_write_csv_iris.csv.xz"), row.names = FALSE)
'
/usr/bin/python3 -c '
import numpy as np, pandas as pd
df = pd.DataFrame({"household_income_a": [1.5, np.nan, 3.0],
                   "household_income_b": [2.0, 4.0, np.nan],
                   "Score 2023 (%)": [0.5, 0.25, 0.125],
                   "Score 2024 (%)": [1.0, 2.0, 4.0]})
df.to_csv("pandas_index.csv")
df.to_csv("pandas_nan_pipe.csv", sep="|", index=False, na_rep="NaN")
df.to_csv("pandas_index.csv.gz", compression={"method": "gzip", "mtime": 0})
np.savetxt("numpy_savetxt.csv", np.array([[1.0, np.nan], [np.nan, 2.5], [3.0, -4.0]]),
           delimiter=",", header="a,b", comments="", fmt="%.3f")
np.savetxt("numpy_savetxt_blanks.txt", np.array([[1.0, 2.5], [3.0, -4.0]]), header="a b",
           comments="", fmt="%.3f")
'
# The parts of a workbook as a spreadsheet program stores them (no Excel writer is packaged:
# the zip is made with Python's zipfile, which is how such archives are laid out).
/usr/bin/python3 -c '
import zipfile
with zipfile.ZipFile("workbook.xlsx", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>")
    z.writestr("_rels/.rels", "<?xml version=\"1.0\"?><Relationships/>")
    z.writestr("xl/workbook.xml", "<?xml version=\"1.0\"?><workbook/>")
    z.writestr("xl/worksheets/sheet1.xml", "<?xml version=\"1.0\"?><worksheet/>")
with zipfile.ZipFile("archive.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("data.csv", "a,b\n1,2\n")
'
