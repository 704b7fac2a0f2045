// Drives socket.io-client connections for the API tests: one JSON command per line on
// standard input, one JSON report per line on standard output.
//   {"cmd":"connect","id":"a","url":"http://127.0.0.1:5000","query":{...},"headers":{...},
//    "auth":{...},"transports":["polling","websocket"],"upgrade":true}
//   {"cmd":"emit","id":"a","event":"room:join","data":{...}}   (no "data": no argument)
//   {"cmd":"close","id":"a"}
// Reports: {"id","type":"connect"|"connect_error"|"disconnect"|"upgrade"|"event",...}
const { io } = require("socket.io-client");
const readline = require("readline");

const sockets = new Map();
const out = (m) => process.stdout.write(JSON.stringify(m) + "\n");

function connect(c) {
  const socket = io(c.url, {
    path: "/socket.io/",
    query: c.query || {},
    extraHeaders: c.headers || {},
    auth: c.auth || {},
    transports: c.transports || ["polling", "websocket"],
    upgrade: c.upgrade !== false,
    reconnection: false,
    forceNew: true,
    timeout: 10000,
  });
  sockets.set(c.id, socket);
  socket.on("connect", () => out({ id: c.id, type: "connect", sid: socket.id }));
  socket.on("connect_error", (e) => out({ id: c.id, type: "connect_error", message: e.message }));
  socket.on("disconnect", (reason) => out({ id: c.id, type: "disconnect", reason }));
  socket.io.engine.on("upgrade", (t) => out({ id: c.id, type: "upgrade", transport: t.name }));
  socket.onAny((event, ...args) =>
    out({ id: c.id, type: "event", event, data: args.length ? args[0] : null, args: args.length }));
}

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  let c;
  try {
    c = JSON.parse(line);
  } catch (e) {
    return;
  }
  if (c.cmd === "connect") connect(c);
  else if (c.cmd === "emit") {
    const s = sockets.get(c.id);
    if (s) "data" in c ? s.emit(c.event, c.data) : s.emit(c.event);
  } else if (c.cmd === "close") {
    const s = sockets.get(c.id);
    if (s) s.close();
  } else if (c.cmd === "transport") {
    const s = sockets.get(c.id);
    out({ id: c.id, type: "transport", transport: s ? s.io.engine.transport.name : null });
  }
}).on("close", () => {
  for (const s of sockets.values()) s.close();
  process.exit(0);
});
