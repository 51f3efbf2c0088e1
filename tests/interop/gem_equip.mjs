// A GEM equipment on secs4js (an independent SECS/HSMS library) for the end-to-end test of our GEM
// host (examples/gem, section GEMHOST, program HOST): a passive HSMS-SS equipment written from SEMI
// E30/E5 alone, with the variables, constants, events, alarm and remote commands of the example tool,
// that answers the standard messages by itself: S1F1, S1F3, S1F13, S1F15, S1F17, S2F13, S2F15,
// S2F33, S2F35, S2F37, S2F41, S5F3; host off-line at start, SxF0 off-line. It sends S6F11 with the
// linked reports of an enabled event and S5F1 for an enabled alarm. START (optional RECIPE, A): HCACK
// 4, CE 20, ProcessTime and CE 21 about 2 s later (HCACK 2 while running); ALARMTEST: HCACK 0, alarm
// 1 set (S5F1 0x84, CE 31) and cleared a second later (S5F1 0x04, CE 32).
//
// Usage: node gem_equip.mjs --port N [--host 127.0.0.1] [--device 0]
// Output: "ready" once listening, "rx SxFy" per primary received, "tx SxFy" per primary sent; the
// process ends when its input closes, on SIGTERM, and after 60 s in any case.
import { A, B, F4, HsmsPassiveCommunicator, L, U1, U2, U4 } from "secs4js";
import { args, commandLoop, num, out, val } from "./peer_io.mjs";

const comm = new HsmsPassiveCommunicator({
  ip: args.host ?? "127.0.0.1",
  port: num(args.port, 5000),
  deviceId: num(args.device, 0),
  isEquip: true,
  name: "gem-equip",
  timeoutT3: 5,
  timeoutT5: 1,
  timeoutT6: 5,
  timeoutT7: 10,
  timeoutT8: 5,
  linkTestInterval: 3600000,
  timeoutRebind: 1,
});
setTimeout(() => process.exit(0), 60000).unref();

const B0 = (n) => B(Buffer.from([n]));
const sameId = (a, b) => Number(a) === Number(b);

// The tool: variables by id with their item builders, constants with their ranges.
let online = false;
let processState = 0;
let processTime = 0;
let recipe = "";
let alarmSet = false;
const ec = new Map([
  [100, { v: 150, min: 20, max: 400, item: (x) => F4(x) }],
  [101, { v: 10, min: 1, max: 120, item: (x) => U2(x) }],
  [102, { v: 250, min: 50, max: 500, item: (x) => F4(x) }],
]);
const sv = new Map([
  [1, () => A(new Date().toISOString().replace(/\D/g, "").slice(0, 16))],
  [2, () => U1(online ? 5 : 3)],
  [4, () => U1(processState)],
  [10, () => F4(processState ? ec.get(100).v : 25)],
  [11, () => (alarmSet ? L(U4(1)) : L())],
  [201, () => U4(processTime)],
  [202, () => A(recipe)],
]);
const events = new Set([10, 11, 12, 20, 21, 22, 31, 32]);
const reports = new Map();  // rptid -> [vid]
const links = new Map();  // ceid -> [rptid]
const enabled = new Set();
let alarmEnabled = false;
let dataId = 0;

async function send(s, f, body) {
  out(`tx S${s}F${f}`);
  await comm.send(s, f, true, body).catch((e) => out(`error S${s}F${f} ${e?.message ?? e}`));
}

function raise(ceid) {
  if (!online || !enabled.has(ceid)) return;
  const reps = (links.get(ceid) ?? []).map((r) => L(U4(r), L(...reports.get(r).map((v) => sv.get(v)()))));
  send(6, 11, L(U4(++dataId), U4(ceid), L(...reps)));
}

function alarm(set) {
  alarmSet = set;
  if (online && alarmEnabled) send(5, 1, L(B0(set ? 0x84 : 0x04), U4(1), A("Chamber over temperature")));
  raise(set ? 31 : 32);
}

// The reply body and, optionally, what runs after the reply went out; null: SxF0.
function answer(s, f, body) {
  const v = val(body);
  const key = `${s},${f}`;
  if (key === "1,13") return [L(B0(0), L(A("SECS4JS"), A("0.1")))];
  if (key === "1,17") {
    if (online) return [B0(2)];
    online = true;
    return [B0(0), () => raise(12)];
  }
  if (!online) return null;  // SxF0 (E30: off-line)
  switch (key) {
    case "1,1":
      return [L(A("SECS4JS"), A("0.1"))];
    case "1,15":
      online = false;
      return [B0(0)];
    case "1,3":
      return [L(...v.map((id) => (sv.has(id) ? sv.get(id)() : L())))];
    case "2,13":
      return [L(...v.map((id) => (ec.has(id) ? ec.get(id).item(ec.get(id).v) : L())))];
    case "2,15": {
      for (const [id, x] of v) {
        if (!ec.has(id)) return [B0(1)];
        if (x < ec.get(id).min || x > ec.get(id).max) return [B0(3)];
      }
      for (const [id, x] of v) ec.get(id).v = x;
      return [B0(0)];
    }
    case "2,33": {
      const defs = v[1];
      if (defs.length === 0) {
        reports.clear();
        links.clear();
        return [B0(0)];
      }
      for (const [rptid, vids] of defs) {
        if (reports.has(rptid)) return [B0(3)];
        if (!vids.every((x) => sv.has(x))) return [B0(4)];
      }
      for (const [rptid, vids] of defs) reports.set(rptid, vids);
      return [B0(0)];
    }
    case "2,35": {
      for (const [ceid, rptids] of v[1]) {
        if (!events.has(ceid)) return [B0(4)];
        if (!rptids.every((r) => reports.has(r))) return [B0(5)];
        if (links.has(ceid)) return [B0(3)];
      }
      for (const [ceid, rptids] of v[1]) links.set(ceid, rptids);
      return [B0(0)];
    }
    case "2,37": {
      const ids = v[1].length === 0 ? [...events] : v[1];
      if (!ids.every((c) => events.has(c))) return [B0(1)];
      for (const c of ids) (v[0] ? enabled.add(c) : enabled.delete(c));
      return [B0(0)];
    }
    case "5,3":
      if (!sameId(v[1], 1)) return [B0(1)];
      alarmEnabled = (v[0] & 0x80) !== 0;
      return [B0(0)];
    case "2,41":
      return command(v[0], v[1]);
    default:
      return null;  // not a message this tool knows
  }
}

function command(rcmd, params) {
  const reply = (hcack, cps = []) => L(B0(hcack), L(...cps));
  if (rcmd === "START") {
    const bad = params.filter(([n, x]) => n !== "RECIPE" || typeof x !== "string");
    if (bad.length > 0) return [reply(3, bad.map(([n]) => L(A(n), B0(n === "RECIPE" ? 3 : 1))))];
    if (processState !== 0) return [reply(2)];
    const t0 = Date.now();
    return [
      reply(4),
      () => {
        recipe = params.length ? params[0][1] : "";
        processState = 1;
        raise(20);
        setTimeout(() => {
          processState = 0;
          processTime = Date.now() - t0;
          raise(21);
        }, 2000);
      },
    ];
  }
  if (rcmd === "ALARMTEST") {
    return [
      reply(0),
      () => {
        alarm(true);
        setTimeout(() => alarm(false), 1000);
      },
    ];
  }
  return [reply(1)];
}

comm.on("message", (msg) => {
  out(`rx S${msg.stream}F${msg.func}`);
  if (!msg.wBit) return;
  let a;
  try {
    a = answer(msg.stream, msg.func, msg.body);
  } catch {
    a = [null];  // a body of a shape this tool does not read: answered SxF0 below
  }
  const [body, after] = a ?? [null];
  const f = a && body !== null ? msg.func + 1 : 0;
  comm
    .reply(msg, msg.stream, f, body)
    .then(() => after && after())
    .catch((e) => out(`error reply ${e?.message ?? e}`));
});

commandLoop(comm, async () => false);
comm.open().then(() => out("ready")).catch((e) => {
  out(`fail open ${e?.message ?? e}`);
  process.exit(1);
});
