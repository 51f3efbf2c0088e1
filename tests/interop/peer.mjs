// HSMS-SS peer for the interoperability tests: an independent HSMS implementation (the npm package
// secs4js) on the other end of the line from our library. The test driver starts it, steers it through
// standard input and reads what it sees on standard output, one line per item.
//
// Usage: node peer.mjs --role passive|active --port N [--host 127.0.0.1] [--device 1] [--equip 0|1]
//                      [--t3 s] [--t5 s] [--t6 s] [--t7 s] [--t8 s] [--linktest ms]
//   passive listens on host:port (equipment by default); active connects to it and sends Select.req
//   (host by default). Times in seconds (fractions allowed); --linktest is the active side's Linktest
//   interval in milliseconds (default: one hour, so that no Linktest disturbs a test unasked).
//
// Output lines:
//   ready                                    the communicator is open (passive: listening)
//   ev connected|selected|deselected|disconnected
//   ev listening                             passive: the listening socket is up (again)
//   ev error <text>                          an error the communicator reported
//   rx <stype> <sid> <b2> <b3> <ptype> <sb> <body>   every frame received, header fields as on the wire
//                                            (sid, sb in hex; body in hex or "-")
//   msg S<s>F<f> <W|-> <sb> <sml>            a primary delivered to the application (sml on one line)
//   ok <tag> [key=value ...]                 a command finished
//   fail <tag> <text>                        a command failed
// Commands (one per line):
//   send <tag> <s> <f> <w 0|1> <bodyhex|->   send a primary; W: waits for the reply (reply=SxFy body=hex)
//   linktest <tag> | select <tag> | separate <tag>   control procedures started by the peer
//   raw <tag> <hex>                          write bytes as they are to the connection
//   mute <0|1>                               1: leave primaries unanswered (for reply time-outs)
//   answer <tag> <s> <f> <bodyhex|->         from now on answer primary SxFy with this body
//   close                                    close the communicator and end
// Automatic replies to primaries with W-bit (unless muted): S1F1 -> S1F2 <L <A "PEER"> <A "0.4.7">>,
// S1F13 -> S1F14 <L <B 0> <L <A "PEER"> <A "0.4.7">>>, any other SxFy -> SxF(y+1) with the same body,
// unless an "answer" command set the body for SxFy.
// The process ends when its standard input closes, so it never outlives the test that started it.
import net from "node:net";
import {
  HsmsActiveCommunicator,
  HsmsCommunicator,
  HsmsMessage,
  HsmsPassiveCommunicator,
} from "secs4js";
import { args, bodyOf, commandLoop, hex, hex4, hex8, itemFromHex, num, oneLine, out, replyBody } from "./peer_io.mjs";

const role = args.role ?? "passive";

// Wire tap: every received frame passes through HsmsMessage.fromBuffer, before and after selection.
const fromBuffer = HsmsMessage.fromBuffer;
HsmsMessage.fromBuffer = function (buf) {
  if (buf.length >= 14) {
    const h = buf.subarray(4, 14);
    out(
      `rx ${h[5]} ${hex4(h.readUInt16BE(0))} ${h[2]} ${h[3]} ${h[4]} ${hex8(h.readUInt32BE(6))} ` +
        hex(buf.subarray(14)),
    );
  }
  return fromBuffer.call(this, buf);
};

// The passive communicator closes its listening socket when a session ends and opens a new one; a
// connection made in between is reset. Report each new listening socket so that a test can wait for it.
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...listenArgs) {
  this.once("listening", () => out("ev listening"));
  return listen.apply(this, listenArgs);
};

const config = {
  ip: args.host ?? "127.0.0.1",
  port: num(args.port, 5000),
  deviceId: num(args.device, 1),
  isEquip: num(args.equip, role === "passive" ? 1 : 0) !== 0,
  name: `peer-${role}`,
  timeoutT3: num(args.t3, 45),
  timeoutT5: num(args.t5, 10),
  timeoutT6: num(args.t6, 5),
  timeoutT7: num(args.t7, 10),
  timeoutT8: num(args.t8, 5),
  linkTestInterval: num(args.linktest, 3600000),
  timeoutRebind: 1,
};
const comm = role === "active" ? new HsmsActiveCommunicator(config) : new HsmsPassiveCommunicator(config);
let muted = false;
const answers = new Map();  // "s,f" -> reply body (hex or "-")

for (const ev of ["connected", "selected", "deselected", "disconnected"]) comm.on(ev, () => out(`ev ${ev}`));
comm.on("error", (err) => out(`ev error ${oneLine(String(err?.message ?? err))}`));

const sml = (msg) => (msg.body ? oneLine(msg.body.toSml()) : "-");

comm.on("message", (msg) => {
  out(`msg S${msg.stream}F${msg.func} ${msg.wBit ? "W" : "-"} ${hex8(msg.systemBytes)} ${sml(msg)}`);
  if (!msg.wBit || muted) return;
  const key = `${msg.stream},${msg.func}`;
  const reply = answers.has(key) ? itemFromHex(answers.get(key)) : replyBody(msg);
  comm.reply(msg, msg.stream, msg.func + 1, reply).catch((err) => out(`ev error reply ${oneLine(String(err))}`));
});

async function run(words) {
  const [cmd, tag] = words;
  switch (cmd) {
    case "send": {
      const [, , s, f, w, body] = words;
      const wbit = w === "1";
      const pending = comm.send(Number(s), Number(f), wbit, itemFromHex(body));
      const sb = hex8(comm._systemBytesCounter);  // assigned synchronously by send()
      const reply = await pending;
      if (reply) out(`ok ${tag} sb=${sb} reply=S${reply.stream}F${reply.func} body=${hex(bodyOf(reply))}`);
      else out(`ok ${tag} sb=${sb}`);
      return true;
    }
    case "linktest":
      await comm.sendLinkTestReq();
      out(`ok ${tag}`);
      return true;
    case "select": {
      const status = await comm.sendSelectReq();
      out(`ok ${tag} status=${status}`);
      return true;
    }
    case "separate":
      await comm.sendSeparateReq();
      out(`ok ${tag}`);
      return true;
    case "raw": {
      const sock = comm.socket;
      if (!sock || sock.destroyed) throw new Error("no connection");
      await new Promise((resolve, reject) =>
        sock.write(Buffer.from(words[2], "hex"), (err) => (err ? reject(err) : resolve())),
      );
      out(`ok ${tag}`);
      return true;
    }
    case "answer": {
      const [, , s, f, body] = words;
      answers.set(`${Number(s)},${Number(f)}`, body ?? "-");
      out(`ok ${tag}`);
      return true;
    }
    case "mute":
      muted = tag === "1";
      out(`ok mute`);
      return true;
    default:
      return false;
  }
}

commandLoop(comm, run);

if (role === "active") {
  comm.open().catch((err) => out(`ev error open ${oneLine(String(err))}`));
  out("ready");
} else {
  comm.open().then(
    () => out("ready"),
    (err) => {
      out(`ev error open ${oneLine(String(err))}`);
      process.exit(2);
    },
  );
}
