// A WebSocket viewer of the local API, as any RFC 6455 client is one: it sends the given commands
// as text messages, keeps the first N binary messages and saves each, after its 4-byte big-endian
// length, into one file.
//
//   node local-api-viewer.mjs <ws url> <output file> <messages> <commands as a JSON array>
//
// With "stay" for the messages, it keeps nothing and stays connected until it is ended; it prints
// "sent" once the commands have gone. An entry {"pauseMs": N} among the commands is none: the
// viewer waits N ms before it sends the next.
import { writeFileSync } from 'node:fs';
import WebSocket from 'ws';

const [url, output, wanted, commandsText] = process.argv.slice(2);
const commands = JSON.parse(commandsText);
const messages = [];
const socket = new WebSocket(url);
const staying = wanted === 'stay';
const deadline = staying ? null : setTimeout(() => {
  console.error(`viewer: ${messages.length} of ${wanted} messages in time`);
  process.exit(2);
}, 30000);

socket.on('open', async () => {
  for (const command of commands) {
    if (typeof command.pauseMs === 'number') {
      await new Promise((resolve) => setTimeout(resolve, command.pauseMs));
      continue;
    }
    socket.send(JSON.stringify(command));
  }
  if (staying) console.log('sent');
});
socket.on('message', (data, isBinary) => {
  if (!isBinary || staying) return;
  if (messages.length < Number(wanted)) messages.push(Buffer.from(data));
  if (messages.length === Number(wanted)) {
    const parts = [];
    for (const message of messages) {
      const length = Buffer.alloc(4);
      length.writeUInt32BE(message.length);
      parts.push(length, message);
    }
    writeFileSync(output, Buffer.concat(parts));
    clearTimeout(deadline);
    socket.close();
    // The server answers a close by closing the connection, without a close frame.
    socket.on('close', () => process.exit(0));
  }
});
socket.on('error', (error) => {
  console.error(`viewer: ${error.message}`);
  process.exit(1);
});
