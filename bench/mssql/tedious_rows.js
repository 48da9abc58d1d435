// Reads one result of the scripted TDS peer with tedious, as many times as
// asked, and prints the milliseconds of each run: log in over TLS, run the
// statement, turn every row into an object and the whole result into JSON
// text, as the desktop host does with its reply.
// Usage: node tedious_rows.js PORT CA_FILE RUNS
'use strict';
const fs = require('fs');
const { Connection, Request } = require('tedious');

const [port, caFile, runs] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4] || 3)];
const ca = fs.readFileSync(caFile);

function once() {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const rows = [];
    const connection = new Connection({
      server: '127.0.0.1',
      authentication: { type: 'default', options: { userName: 'bench', password: 'bench-password' } },
      options: {
        port,
        encrypt: true,
        serverName: 'localhost',
        cryptoCredentialsDetails: { ca },
        connectTimeout: 60000,
        requestTimeout: 300000,
        rowCollectionOnRequestCompletion: false,
      },
    });
    connection.on('connect', (err) => {
      if (err) return reject(err);
      const request = new Request('SELECT * FROM bench_rows', (e) => {
        connection.close();
        if (e) return reject(e);
        const text = JSON.stringify({ rows, rowCount: rows.length });
        resolve({ ms: Number(process.hrtime.bigint() - start) / 1e6, rows: rows.length, bytes: text.length });
      });
      request.on('row', (columns) => {
        const row = {};
        for (const c of columns) row[c.metadata.colName] = c.value;
        rows.push(row);
      });
      connection.execSql(request);
    });
    connection.connect();
  });
}

(async () => {
  const out = [];
  for (let i = 0; i < runs; ++i) out.push(await once());
  console.log(JSON.stringify(out));
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
