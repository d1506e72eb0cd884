// Prints the comments a review posted, as the server received them: reads the
// request log of the fake Forgejo server (one JSON object per line: method,
// target, headers, body) and writes the Markdown of every inline comment and
// of the summary, in the order they arrived.
//
//   node scripts/posted-comments.js REQUESTS.jsonl
'use strict';
const fs = require('fs');

const file = process.argv[2];
if (!file) {
  process.stderr.write('usage: node posted-comments.js REQUESTS.jsonl\n');
  process.exit(2);
}

const posted = [];
for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
  if (line.trim() === '') continue;
  const req = JSON.parse(line);
  if (req.method !== 'POST') continue;
  let body;
  try {
    body = JSON.parse(req.body);
  } catch {
    continue;
  }
  const target = req.target.split('?')[0];
  if (target.endsWith('/reviews')) {
    for (const c of body.comments || []) {
      posted.push({
        heading: `Inline comment on ${c.path}, line ${c.new_position}`,
        text: c.body,
      });
    }
  } else if (target.endsWith('/comments')) {
    posted.push({heading: 'Summary comment', text: body.body});
  }
}

const inline = posted.filter((p) => p.heading !== 'Summary comment').length;
const summaries = posted.length - inline;
let out = `\n=== What the server received: ${inline} inline comment(s), ` +
    `${summaries} summary comment(s) ===\n`;
for (const p of posted) {
  out += `\n--- ${p.heading} ---\n${String(p.text).replace(/\n*$/, '')}\n`;
}
process.stdout.write(out);
