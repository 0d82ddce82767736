// The Node.js peer: one process, the http module, a POST body echoed back
// whole, every other method answered with an empty 200.
'use strict';
const http = require('http');

const port = Number(process.argv[2] || 28081);
const server = http.createServer((req, res) => {
  if (req.method !== 'POST') {
    res.end();
    return;
  }
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => res.end(Buffer.concat(chunks)));
});
// Idle keep-alive connections stay open, as they do on the other servers.
server.keepAliveTimeout = 0;
server.listen(port, '127.0.0.1', 4096);
