// Node's built-in WHATWG URL over the conformance inputs, for url_bench:
//   node url_node.js FILE ROUNDS [valid]  ->  {"urls": N, "ns": T}
// With "valid", only the inputs that parse (a failure throws in JavaScript,
// which costs far more than the parsing).
'use strict';
const fs = require('fs');
const [file, roundsText, which] = process.argv.slice(2);
const rounds = Number(roundsText);
const cases = JSON.parse(fs.readFileSync(file, 'utf8'))
  .filter((c) => typeof c === 'object' && !(which === 'valid' && c.failure))
  .map((c) => [c.input, c.base === null ? undefined : c.base]);

let sink = 0;
function pass() {
  for (const [input, base] of cases) {
    try {
      sink += new URL(input, base).href.length;
    } catch {
      sink += 1;
    }
  }
}
for (let i = 0; i < 20; i++) pass();  // let the compiler settle first
const start = process.hrtime.bigint();
for (let i = 0; i < rounds; i++) pass();
const ns = Number(process.hrtime.bigint() - start);
process.stdout.write(JSON.stringify({ urls: cases.length * rounds, ns, sink }) + '\n');
