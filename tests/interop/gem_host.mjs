// A GEM host on secs4js (an independent SECS/HSMS library) for the end-to-end test of our GEM
// equipment (examples/gem): it connects, establishes communications, goes on-line, defines, links and
// enables reports, starts a process and checks both events with their linked values, enables the
// alarm and checks ALARMTEST's set and clear, reads and writes a constant, and goes off-line again.
// Every acknowledge code is checked against what SEMI E30/E5 prescribe.
//
// Usage: node gem_host.mjs --port N [--host 127.0.0.1] [--device 0]
// Output: "step <name> ok" per step, "fail <name>: <what>" and exit 1 at the first difference,
// "done" and exit 0 at the end. Every wait has a deadline; the process never outlives 60 s.
import { A, B, BOOLEAN, F4, HsmsActiveCommunicator, L, U4 } from "secs4js";
import { args, num, out, val } from "./peer_io.mjs";

const comm = new HsmsActiveCommunicator({
  ip: args.host ?? "127.0.0.1",
  port: num(args.port, 5000),
  deviceId: num(args.device, 0),
  isEquip: false,
  name: "gem-host",
  timeoutT3: 5,
  timeoutT5: 1,
  timeoutT6: 5,
  timeoutT7: 10,
  timeoutT8: 5,
  linkTestInterval: 3600000,
});

setTimeout(() => fail("run", "took longer than 60 s"), 60000).unref();

function fail(step, what) {
  out(`fail ${step}: ${what}`);
  process.exit(1);
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// Primaries from the equipment, queued; S6F11 and S5F1 are acknowledged at once.
const queue = [];
const waiters = [];
comm.on("message", (msg) => {
  if (msg.stream === 1 && msg.func === 13) comm.reply(msg, 1, 14, L(B(Buffer.from([0])), L()));
  else if (msg.stream === 6 && msg.func === 11) comm.reply(msg, 6, 12, B(Buffer.from([0])));
  else if (msg.stream === 5 && msg.func === 1) comm.reply(msg, 5, 2, B(Buffer.from([0])));
  else if (msg.wBit) comm.reply(msg, msg.stream, 0, null);
  queue.push(msg);
  for (const w of waiters.splice(0)) w();
});

// The next primary SxFy from the equipment (others are skipped), within ms.
async function next(step, s, f, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const i = queue.findIndex((m) => m.stream === s && m.func === f);
    if (i >= 0) return queue.splice(i, 1)[0];
    const left = deadline - Date.now();
    if (left <= 0) fail(step, `no S${s}F${f} within ${ms} ms`);
    await new Promise((r) => {
      waiters.push(r);
      setTimeout(r, left);
    });
  }
}

// Sends a primary and returns its reply's value; checks the reply's code when `want` is given.
async function ask(step, s, f, body, want) {
  const reply = await comm.send(s, f, true, body).catch((e) => fail(step, String(e?.message ?? e)));
  if (!reply) fail(step, "no reply");
  const got = { sf: `S${reply.stream}F${reply.func}`, v: val(reply.body) };
  if (want !== undefined && !same(got, want)) fail(step, `got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  out(`step ${step} ok`);
  return got.v;
}

// An S6F11 of event ceid: its reports as [[rptid, [values]]].
async function event(step, ceid, ms) {
  const m = await next(step, 6, 11, ms);
  const [, ce, reports] = val(m.body);
  if (ce !== ceid) fail(step, `event ${ce}, want ${ceid}`);
  out(`step ${step} ok`);
  return reports;
}

const ack = (sf, code) => ({ sf, v: code });
const B0 = (n) => B(Buffer.from([n]));

comm.on("selected", async () => {
  try {
    await run();
    out("done");
    await Promise.race([comm.close(), new Promise((r) => setTimeout(r, 500))]);
    process.exit(0);
  } catch (e) {
    fail("run", String(e?.stack ?? e));
  }
});

async function run() {
  // Communications and control.
  await ask("establish", 1, 13, L(), { sf: "S1F14", v: [0, ["PROCTOOL", "1.0"]] });
  await ask("offline-refuses", 1, 3, L(U4(2)), { sf: "S1F0", v: null });
  await ask("online", 1, 17, null, ack("S1F18", 0));
  await ask("online-again", 1, 17, null, ack("S1F18", 2));
  await ask("control-state", 1, 3, L(U4(2), U4(4)), { sf: "S1F4", v: [5, 0] });

  // Reports: delete all, define, the error codes, link, enable.
  await ask("delete-reports", 2, 33, L(U4(1), L()), ack("S2F34", 0));
  await ask("define-reports", 2, 33, L(U4(2), L(L(U4(1), L(U4(4), U4(201))), L(U4(2), L(U4(202))))), ack("S2F34", 0));
  await ask("define-duplicate", 2, 33, L(U4(3), L(L(U4(1), L(U4(4))))), ack("S2F34", 3));
  await ask("define-unknown-vid", 2, 33, L(U4(4), L(L(U4(3), L(U4(999))))), ack("S2F34", 4));
  await ask("link", 2, 35, L(U4(5), L(L(U4(20), L(U4(2))), L(U4(21), L(U4(1))))), ack("S2F36", 0));
  await ask("link-again", 2, 35, L(U4(6), L(L(U4(21), L(U4(2))))), ack("S2F36", 3));
  await ask("link-unknown-ceid", 2, 35, L(U4(7), L(L(U4(99), L(U4(1))))), ack("S2F36", 4));
  await ask("link-unknown-rptid", 2, 35, L(U4(8), L(L(U4(22), L(U4(9))))), ack("S2F36", 5));
  await ask("enable-events", 2, 37, L(BOOLEAN(true), L()), ack("S2F38", 0));
  await ask("enable-unknown", 2, 37, L(BOOLEAN(true), L(U4(99))), ack("S2F38", 1));

  // START: HCACK 4, ProcessStarted with the recipe, START again refused, ProcessCompleted with the
  // run's values about two seconds later.
  const t0 = Date.now();
  await ask("start", 2, 41, L(A("START"), L(L(A("RECIPE"), A("ETCH-7")))), { sf: "S2F42", v: [4, []] });
  await ask("start-busy", 2, 41, L(A("START"), L()), { sf: "S2F42", v: [2, []] });
  const started = await event("process-started", 20);
  if (!same(started, [[2, ["ETCH-7"]]])) fail("process-started", JSON.stringify(started));
  const done = await event("process-completed", 21, 6000);
  const ms = Date.now() - t0;
  if (done.length !== 1 || done[0][0] !== 1 || done[0][1][0] !== 0) fail("process-completed", JSON.stringify(done));
  const processTime = done[0][1][1];
  if (processTime < 1500 || processTime > 3500 || ms < 1500) fail("process-completed", `ProcessTime ${processTime}, seen after ${ms} ms`);
  await ask("unknown-command", 2, 41, L(A("FLY"), L()), { sf: "S2F42", v: [1, []] });
  await ask("bad-parameter", 2, 41, L(A("START"), L(L(A("RECIPE"), U4(5)))), { sf: "S2F42", v: [3, [["RECIPE", 3]]] });

  // Alarm: enable, ALARMTEST sets it (S5F1 0x84, CE 31) and clears it about a second later.
  await ask("enable-alarm", 5, 3, L(B0(0x80), U4(1)), ack("S5F4", 0));
  await ask("enable-unknown-alarm", 5, 3, L(B0(0x80), U4(77)), ack("S5F4", 1));
  await ask("alarmtest", 2, 41, L(A("ALARMTEST"), L()), { sf: "S2F42", v: [0, []] });
  const set = val((await next("alarm-set", 5, 1)).body);
  if (!same(set, [0x84, 1, "Chamber over temperature"])) fail("alarm-set", JSON.stringify(set));
  out("step alarm-set ok");
  await event("alarm-set-event", 31);
  const cleared = val((await next("alarm-cleared", 5, 1, 4000)).body);
  if (!same(cleared, [0x04, 1, "Chamber over temperature"])) fail("alarm-cleared", JSON.stringify(cleared));
  out("step alarm-cleared ok");
  await event("alarm-cleared-event", 32);
  await ask("alarms-enabled", 5, 7, null, { sf: "S5F8", v: [[4, 1, "Chamber over temperature"]] });

  // Equipment constants: read, write, read back, the error codes.
  await ask("ec-read", 2, 13, L(U4(100)), { sf: "S2F14", v: [150] });
  await ask("ec-write", 2, 15, L(L(U4(100), F4(200))), ack("S2F16", 0));
  await ask("ec-read-back", 2, 13, L(U4(100)), { sf: "S2F14", v: [200] });
  await ask("ec-out-of-range", 2, 15, L(L(U4(100), F4(1000))), ack("S2F16", 3));
  await ask("ec-unknown", 2, 15, L(L(U4(999), U4(1))), ack("S2F16", 1));
  await ask("ec-namelist", 2, 29, L(U4(101)), { sf: "S2F30", v: [[101, "EstablishCommunicationsTimeout", 1, 120, 10, "s"]] });

  // Off-line: OFLACK 0, and then everything but S1F13 and S1F17 is aborted.
  await ask("offline", 1, 15, null, ack("S1F16", 0));
  await ask("offline-aborts", 2, 13, L(U4(100)), { sf: "S2F0", v: null });
}

comm.open().catch((e) => fail("open", String(e?.message ?? e)));
