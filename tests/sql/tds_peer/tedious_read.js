// Logs in to scripted TDS peers with tedious, one job after the other, runs
// one request in each and prints what it read as one JSON array, an entry per
// job: {"results": [{"columns": [{"name", "type"}], "rows": [{...}]}], "error": null}
// Usage: node tedious_read.js '[{"port":N,"ca":"file","mode":"batch"|"rpc","encrypt":true}, ...]'
// One process serves several jobs because loading tedious takes most of a second.
// Dates are ISO text, with tedious's sub-millisecond rest appended ("+0.0004567");
// bytes are {"base64": "..."}; a failed job has its message in "error".
'use strict';
const fs = require('fs');
const { Connection, Request, TYPES } = require('tedious');

function plain(value) {
  if (value instanceof Date) {
    const rest = value.nanosecondsDelta;
    return value.toISOString() + (rest ? `+${rest}` : '');
  }
  if (Buffer.isBuffer(value)) return { base64: value.toString('base64') };
  return value;
}

function runJob(job) {
  return new Promise((resolve) => {
    const out = { results: [], error: null };
    let finished = false;
    const connection = new Connection({
      server: '127.0.0.1',
      authentication: { type: 'default', options: { userName: 'tedious-user', password: 'pä55word' } },
      options: {
        port: job.port,
        database: 'peerdb',
        appName: 'tedious-check',
        encrypt: job.encrypt !== false,
        trustServerCertificate: false,
        serverName: 'localhost',
        cryptoCredentialsDetails: { ca: fs.readFileSync(job.ca) },
        connectTimeout: 20000,
        requestTimeout: 20000,
      },
    });
    const finish = (err) => {
      if (finished) return;
      finished = true;
      if (err) out.error = `${err.code || ''} ${err.message}`.trim();
      connection.close();
      resolve(out);
    };
    connection.on('connect', (err) => {
      if (err) return finish(err);
      const request = new Request('SELECT velloran_rows', finish);
      request.on('columnMetadata', (columns) => {
        out.results.push({ columns: columns.map((c) => ({ name: c.colName, type: c.type.name })), rows: [] });
      });
      request.on('row', (columns) => {
        const row = {};
        for (const c of columns) row[c.metadata.colName] = plain(c.value);
        out.results[out.results.length - 1].rows.push(row);
      });
      if (job.mode === 'rpc') {
        request.addParameter('n', TYPES.Int, 42);
        request.addParameter('s', TYPES.NVarChar, 'grüße');
        connection.execSql(request);
      } else {
        connection.execSqlBatch(request);
      }
    });
    connection.on('error', finish);
    connection.connect();
  });
}

(async () => {
  const outputs = [];
  for (const job of JSON.parse(process.argv[2])) outputs.push(await runJob(job));
  console.log(JSON.stringify(outputs));
})();
