// SECS-I peer for the interoperability tests: the SECS-I communicators of the npm package secs4js (an
// independent implementation) on the other end of the line from our library, over TCP (the byte
// stream a terminal server carries) or on a serial port. The test driver starts it, steers it through
// standard input and reads what it sees on standard output, one line per item.
//
// Usage: node peer_secs1.mjs --role passive|active|serial [--port N] [--host 127.0.0.1]
//                            [--path /dev/pts/N] [--device 1] [--equip 0|1] [--master 0|1]
//                            [--t1 s] [--t2 s] [--t3 s] [--t4 s] [--retry n]
//   passive listens on host:port, active connects to it, serial opens the port at --path (9600 baud).
//   The serial communicator of secs4js is the master exactly when it is the equipment.
//
// Output lines:
//   ready                                  the communicator is open (passive: listening)
//   ev connected|disconnected              the line came up or went down
//   ev error <text>                        an error the communicator reported
//   rx <hex>                               bytes as they arrived on the line (one chunk per line)
//   msg S<s>F<f> <W|-> <sb> <bodyhex|->    a primary delivered to the application
//   ok <tag> [key=value ...] | fail <tag> <text>   a command finished
// Commands (one per line):
//   send <tag> <s> <f> <w 0|1> <bodyhex|->  send a primary; W: waits for the reply (reply=SxFy body=hex)
//   close                                   close the communicator and end
// Automatic replies to primaries with W-bit: S1F1 -> S1F2 <L <A "PEER"> <A "0.4.7">>, any other SxFy ->
// SxF(y+1) with the same body. The process ends when its standard input closes.
import {
  Secs1OnTcpIpActiveCommunicator,
  Secs1OnTcpIpPassiveCommunicator,
  Secs1SerialCommunicator,
} from "secs4js";
import { args, bodyOf, commandLoop, hex, hex8, itemFromHex, num, oneLine, out, replyBody } from "./peer_io.mjs";

const role = args.role ?? "passive";

const config = {
  ip: args.host ?? "127.0.0.1",
  port: num(args.port, 5000),
  path: args.path,
  baudRate: 9600,
  deviceId: num(args.device, 1),
  isEquip: num(args.equip, role === "passive" ? 1 : 0) !== 0,
  isMaster: num(args.master, 0) !== 0,
  name: `peer-${role}`,
  timeoutT1: num(args.t1, 1),
  timeoutT2: num(args.t2, 2),
  timeoutT3: num(args.t3, 10),
  timeoutT4: num(args.t4, 5),
  timeoutT5: 1,
  retry: num(args.retry, 3),
  timeoutRebind: 1,
};
const comm =
  role === "active"
    ? new Secs1OnTcpIpActiveCommunicator(config)
    : role === "serial"
      ? new Secs1SerialCommunicator(config)
      : new Secs1OnTcpIpPassiveCommunicator(config);

comm.on("connected", () => {
  out("ev connected");
  // Wire tap: every chunk that arrives on the line.
  comm.stream?.on("data", (data) => out(`rx ${hex(data)}`));
});
comm.on("disconnected", () => out("ev disconnected"));
comm.on("error", (err) => out(`ev error ${oneLine(String(err?.message ?? err))}`));


comm.on("message", (msg) => {
  out(`msg S${msg.stream}F${msg.func} ${msg.wBit ? "W" : "-"} ${hex8(msg.systemBytes)} ${hex(bodyOf(msg))}`);
  if (!msg.wBit) return;
  comm.reply(msg, msg.stream, msg.func + 1, replyBody(msg)).catch((err) => out(`ev error reply ${oneLine(String(err))}`));
});

async function run(words) {
  const [cmd, tag] = words;
  switch (cmd) {
    case "send": {
      const [, , s, f, w, body] = words;
      const reply = await comm.send(Number(s), Number(f), w === "1", itemFromHex(body));
      if (reply) out(`ok ${tag} reply=S${reply.stream}F${reply.func} body=${hex(bodyOf(reply))}`);
      else out(`ok ${tag}`);
      return true;
    }
    default:
      return false;
  }
}

commandLoop(comm, run);

comm.open().then(
  () => out("ready"),
  (err) => {
    out(`ev error open ${oneLine(String(err))}`);
    process.exit(2);
  },
);
