// What the two interoperability peers (peer.mjs: HSMS, peer_secs1.mjs: SECS-I) share: their command
// line, their output lines, and the loop that reads commands from standard input until it closes.
import readline from "node:readline";
import { A, B, L, Secs2ItemAscii, Secs2ItemBinary, Secs2ItemBoolean, Secs2ItemList, Secs2ItemParser } from "secs4js";

// "--key value" pairs of the command line.
export const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];

export const num = (v, d) => (v === undefined ? d : Number(v));
export const out = (line) => process.stdout.write(line + "\n");
export const hex = (buf) => (buf && buf.length > 0 ? Buffer.from(buf).toString("hex") : "-");
export const hex4 = (n) => n.toString(16).padStart(4, "0");
export const hex8 = (n) => (n >>> 0).toString(16).padStart(8, "0");
export const oneLine = (s) => s.replace(/\s+/g, " ").trim();

// A SECS-II item from hex text ("-": none), and the body of a message as bytes (null: none).
export function itemFromHex(text) {
  if (!text || text === "-") return null;
  return Secs2ItemParser.fromBuffer(Buffer.from(text, "hex")).item;
}
export const bodyOf = (msg) => (msg.body ? msg.body.toBuffer() : null);

// The peers' automatic answer to a primary: S1F1 -> <L <A "PEER"> <A "0.4.7">>, S1F13 ->
// <L <B 0> <L <A "PEER"> <A "0.4.7">>>, anything else -> its own body.
export function replyBody(msg) {
  if (msg.stream === 1 && msg.func === 1) return L(A("PEER"), A("0.4.7"));
  if (msg.stream === 1 && msg.func === 13) return L(B(Buffer.from([0])), L(A("PEER"), A("0.4.7")));
  return msg.body;
}

// Runs each input line through run(words), which returns false for a command it does not know
// ("fail <tag> <text>" then, and when it throws); "close", the end of the input and SIGTERM close the
// communicator and end the process.
export function commandLoop(comm, run) {
  let closing = false;
  async function shutdown(code) {
    if (closing) return;
    closing = true;
    try {
      await Promise.race([comm.close(), new Promise((r) => setTimeout(r, 500))]);
    } catch {
      // the process ends anyway
    }
    process.exit(code);
  }
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    const words = line.trim().split(/\s+/);
    if (words[0] === "") return;
    const handle = async () => {
      if (words[0] === "close") return shutdown(0);
      if (!(await run(words))) throw new Error(`unknown command ${words[0]}`);
    };
    handle().catch((err) => out(`fail ${words[1] ?? words[0]} ${oneLine(String(err?.message ?? err))}`));
  });
  rl.on("close", () => shutdown(0));
  process.on("SIGTERM", () => shutdown(0));
}

// A received item as plain values: lists as arrays, one-element numbers and binaries as numbers (the
// GEM peers compare what they receive with these).
export function val(item) {
  if (!item) return null;
  if (item instanceof Secs2ItemList) return item.value.map(val);
  if (item instanceof Secs2ItemAscii) return item.value;
  if (item instanceof Secs2ItemBinary) {
    const b = [...item.value];
    return b.length === 1 ? b[0] : b;
  }
  if (item instanceof Secs2ItemBoolean) {
    const v = item.valueAsArray;
    return v.length === 1 ? v[0] : v;
  }
  let v = item.value;
  if (Array.isArray(v)) v = v.map((x) => (typeof x === "bigint" ? Number(x) : x));
  if (typeof v === "bigint") v = Number(v);
  return Array.isArray(v) && v.length === 1 ? v[0] : v;
}
