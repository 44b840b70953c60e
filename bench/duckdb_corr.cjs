// The DuckDB peer of the whole-run benchmarks: reads a CSV file with DuckDB's parallel scanner
// and prints the correlation of every pair of its numeric columns, as `orv -e 'USE FILE' -e
// 'PEARSON / PAIRWISE'` does (DuckDB's corr() leaves out the cases missing in either column
// of a pair, so it is pairwise deletion). A benchmark peer only, never a dependency of orv:
//
//   mkdir -p /tmp/duckdb && (cd /tmp/duckdb && npm i -E @duckdb/node-api@1.5.6-r.1)
//   DUCKDB_DIR=/tmp/duckdb node bench/duckdb_corr.cjs FILE.csv
//   farm-bench --vs "DUCKDB_DIR=/tmp/duckdb node bench/duckdb_corr.cjs FILE.csv" -- \
//     build/orv --no-echo -e "USE FILE.csv" -e "PEARSON / PAIRWISE"
//
// THREADS (default: DuckDB's own, every processor) sets DuckDB's threads.
"use strict";
const path = require("path");
const duckdbDir = process.env.DUCKDB_DIR || "/tmp/duckdb";
const { DuckDBInstance } = require(path.join(duckdbDir, "node_modules", "@duckdb", "node-api"));

async function main() {
  const file = process.argv[2];
  if (!file) {
    console.error("usage: node bench/duckdb_corr.cjs FILE.csv");
    process.exit(2);
  }
  const instance = await DuckDBInstance.create(":memory:");
  const db = await instance.connect();
  if (process.env.THREADS) await db.run(`SET threads = ${Number(process.env.THREADS)}`);
  const quoted = file.replace(/'/g, "''");
  const described = await db.runAndReadAll(`DESCRIBE SELECT * FROM read_csv('${quoted}')`);
  const numeric = described
    .getRowObjects()
    .filter((row) => /INT|DOUBLE|FLOAT|DECIMAL|REAL/.test(String(row.column_type)))
    .map((row) => String(row.column_name));
  const name = (column) => `"${column.replace(/"/g, '""')}"`;
  const pairs = [];
  for (let i = 0; i < numeric.length; ++i)
    for (let j = 0; j < i; ++j) pairs.push([numeric[i], numeric[j]]);
  const select = pairs.map(([a, b]) => `corr(${name(a)}, ${name(b)})`).join(", ");
  const result = await db.runAndReadAll(`SELECT ${select} FROM read_csv('${quoted}')`);
  const values = result.getRows()[0];
  pairs.forEach(([a, b], k) => console.log(`${a} ${b} ${Number(values[k]).toFixed(6)}`));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
