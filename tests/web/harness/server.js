// A small static server on 127.0.0.1 that serves web/ at the paths the shell serves it
// (/app/index.html, /bridge/molvex-bridge.js, ...) plus test-only pages under /__test/.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const WEB_ROOT = path.resolve(__dirname, '..', '..', '..', 'web');
const FIXTURES = path.resolve(__dirname, '..', 'fixtures');

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml; charset=utf-8',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
};

// Maps a request path onto a file below one of the roots; null for anything outside them.
function resolveFile(urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch (_) {
    return null;
  }
  const [root, rest] = decoded.startsWith('/__test/') ? [FIXTURES, decoded.slice('/__test/'.length)] : [WEB_ROOT, decoded];
  const file = path.resolve(root, '.' + path.posix.normalize('/' + rest));
  if (file !== root && !file.startsWith(root + path.sep)) return null;
  return file;
}

// Resolves {origin, close()} once listening on a free loopback port.
function startServer() {
  const server = http.createServer((req, res) => {
    const urlPath = new URL(req.url, 'http://127.0.0.1').pathname;
    const file = resolveFile(urlPath);
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405).end();
      return;
    }
    fs.readFile(file || '', (err, body) => {
      if (err || !file) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('not found');
        return;
      }
      res.writeHead(200, {
        'Content-Type': MIME[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(req.method === 'HEAD' ? undefined : body);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        origin: `http://127.0.0.1:${port}`,
        close: () => new Promise((done) => { server.closeAllConnections(); server.close(() => done()); }),
      });
    });
  });
}

module.exports = { startServer, WEB_ROOT };
