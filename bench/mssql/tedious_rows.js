// Reads the TDS peer's benchmark result with tedious, `rounds` times, each
// round a new connection as our client makes one per call, every row turned
// into an object keyed by column name. Prints one JSON line:
//   {"rounds": [{"rows": N, "ms": total, "query_ms": after login}], "best_ms": ..., "best_query_ms": ...}
// Usage: node tedious_rows.js '{"port":N,"ca":"file","rounds":5}'
'use strict';
const fs = require('fs');
const { Connection, Request } = require('tedious');

const args = JSON.parse(process.argv[2]);
const ca = fs.readFileSync(args.ca);

function round() {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    let queryStart = start;
    let rows = 0;
    const connection = new Connection({
      server: '127.0.0.1',
      authentication: { type: 'default', options: { userName: 'bench', password: 'bench' } },
      options: {
        port: args.port,
        encrypt: true,
        serverName: 'localhost',
        cryptoCredentialsDetails: { ca },
        connectTimeout: 60000,
        requestTimeout: 600000,
      },
    });
    connection.on('error', reject);
    connection.on('connect', (err) => {
      if (err) return reject(err);
      queryStart = process.hrtime.bigint();
      const request = new Request('SELECT id, name, email, score, active, created, note, amount FROM bench_rows', (e) => {
        const end = process.hrtime.bigint();
        connection.close();
        if (e) return reject(e);
        resolve({ rows, ms: Number(end - start) / 1e6, query_ms: Number(end - queryStart) / 1e6 });
      });
      request.on('row', (columns) => {
        const row = {};
        for (const c of columns) row[c.metadata.colName] = c.value;
        rows += 1;
      });
      connection.execSql(request);
    });
    connection.connect();
  });
}

(async () => {
  const rounds = [];
  for (let i = 0; i < (args.rounds || 3); i += 1) rounds.push(await round());
  console.log(JSON.stringify({
    rounds,
    best_ms: Math.min(...rounds.map((r) => r.ms)),
    best_query_ms: Math.min(...rounds.map((r) => r.query_ms)),
  }));
})().catch((e) => {
  console.error(e && e.message);
  process.exit(2);
});
