// A small Express application with a WebSocket echo on /ws, which the
// real-application test puts behind tarvel-gateway. It listens on
// 127.0.0.1 on a port the kernel picks and prints "listening on PORT".
'use strict';
const http = require('http');
const express = require('express');
const { WebSocketServer } = require('ws');

const app = express();
app.get('/hello', (req, res) => {
  res.json({ from: 'express', path: req.originalUrl, host: req.get('host') });
});

const server = http.createServer(app);
const wss = new WebSocketServer({ server, path: '/ws' });
wss.on('connection', (ws) => {
  ws.send('hello from express');
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
});

server.listen(0, '127.0.0.1', () => {
  console.log('listening on ' + server.address().port);
});
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    for (const ws of wss.clients) ws.terminate();
    server.close(() => process.exit(0));
    server.closeAllConnections();
  });
}
