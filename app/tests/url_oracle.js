// Reads a JSON array of address texts from the file named first, and prints a JSON array: for
// each, in the mode named second, what node's WHATWG URL gives, or null.
//   base: the web API base by the base-address rules (none for credentials, a query or fragment,
//         another scheme, http to a non-local host); the texts are trimmed already.
//   href: the serialised address of an http or https address.
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const mode = process.argv[3] || 'base';
const results = inputs.map((text) => {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (mode === 'href') return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : null;
  // A query or fragment, even empty, leaves its "?" or "#" in the serialised form; the other
  // parts never hold either character unescaped.
  if (url.username !== '' || url.password !== '' || url.href.includes('?') || url.href.includes('#')) return null;
  const local = ['localhost', '127.0.0.1', '[::1]'].includes(url.hostname);
  if (!(url.protocol === 'https:' || (url.protocol === 'http:' && local)) || url.hostname === '') return null;
  return url.href.replace(/\/+$/, '');
});
process.stdout.write(JSON.stringify(results));
