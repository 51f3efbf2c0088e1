// secs4js as a passive HSMS-SS equipment for the load client (bench/load_client.cpp): it answers
// S1F1 W with S1F2 <L <A "MDLN"> <A "1.0">> and any other primary with W-bit with SxF(y+1) <B 0>, and
// prints nothing but "ready" once it listens (and "ev error <text>" should the communicator report one),
// so that its output costs nothing while it is measured.
//
// Usage: node bench_peer.mjs --port N [--host 127.0.0.1] [--device 1]
// The process ends when its standard input closes.
import { A, B, HsmsPassiveCommunicator, L } from "secs4js";
import { args, commandLoop, num, oneLine, out } from "./peer_io.mjs";

const comm = new HsmsPassiveCommunicator({
  ip: args.host ?? "127.0.0.1",
  port: num(args.port, 5000),
  deviceId: num(args.device, 1),
  isEquip: true,
  name: "bench-equip",
  timeoutT3: 45,
  timeoutT5: 10,
  timeoutT6: 5,
  timeoutT7: 10,
  timeoutT8: 5,
  linkTestInterval: 3600000,
  timeoutRebind: 1,
});
comm.on("error", (err) => out(`ev error ${oneLine(String(err?.message ?? err))}`));

const s1f2 = L(A("MDLN"), A("1.0"));
const ack = B(Buffer.from([0]));
comm.on("message", (msg) => {
  if (!msg.wBit) return;
  const body = msg.stream === 1 && msg.func === 1 ? s1f2 : ack;
  comm.reply(msg, msg.stream, msg.func + 1, body).catch((err) => out(`ev error reply ${oneLine(String(err))}`));
});

commandLoop(comm, async () => false);

comm.open().then(
  () => out("ready"),
  (err) => {
    out(`ev error open ${oneLine(String(err))}`);
    process.exit(2);
  },
);
