// Parses each input with Node's WHATWG URL class and writes the parts the differential test
// compares: node whatwg_url.cjs inputs.json answers.json (a JSON array of strings in, an array of
// objects or null for a failure out).
'use strict';
const fs = require('node:fs');

const [inputPath, outputPath] = process.argv.slice(2);
const inputs = JSON.parse(fs.readFileSync(inputPath, 'utf8'));
const answers = inputs.map((text) => {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const { href, origin, protocol, host, pathname, search, hash } = url;
  return { href, origin, protocol, host, pathname, search, hash };
});
fs.writeFileSync(outputPath, JSON.stringify(answers));
