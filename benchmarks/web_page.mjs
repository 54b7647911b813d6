// Figures of the bench's page during a regulation, in headless chromium:
// the page's frame rate, the WebSocket traffic (the goal: within 32 kB/s at
// x1), whether the page keeps up (bench time shown against wall time,
// serial bytes still on their way), the CPU of the server's and the
// bench's threads, how long a press takes from the page to the bench at
// x1, the page's JS heap after collection over 10 minutes of regulation,
// and what feeding the logic view from the trace costs an unpaced bench.
// Prints figures; asserts nothing.
//
// usage: node benchmarks/web_page.mjs build/host/veltrano-sim [SECONDS]
//        [HEAP_FACTOR]   (the heap's 10 minutes at x16 by default: 38 s)
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

import {launchChromium} from '../web/test/chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'web', 'package.json'));
const puppeteer =
    (await import(pathToFileURL(require.resolve('puppeteer-core')))).default;

const sim = process.argv[2] || 'build/host/veltrano-sim';
const seconds = Number(process.argv[3] || 8);
const heapFactor = Number(process.argv[4] || 16);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-webbench-'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TICK = 100; // clock ticks per second in /proc

function startBench(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(sim, [ '--web', '0', ...args ],
                        {stdio : [ 'ignore', 'ignore', 'pipe' ]});
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      const m = err.match(/the bench at (http:\/\/[^ ]+\/)/);
      if (m)
        resolve({child, url : m[1], stderr : () => err});
    });
    child.on('exit', (c) => reject(new Error(`bench exited ${c}: ${err}`)));
  });
}

// CPU seconds of each thread of a process, by thread name.
function threadCpu(pid) {
  const out = {};
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const cpu = (Number(fields[11]) + Number(fields[12])) / TICK;
    const key = tid === String(pid) ? 'bench' : name;
    out[key] = (out[key] || 0) + cpu;
  }
  return out;
}

async function regulation(browser, factor) {
  const bench = await startBench([ '--realtime', String(factor) ]);
  const page = await browser.newPage();
  await page.setViewport({width : 1400, height : 1150});
  await page.goto(bench.url);
  await page.waitForFunction(() => window.veltrano.view.status &&
                                   window.veltrano.view.status.t > 0.7);
  await page.keyboard.press('r');
  await page.waitForFunction(() => window.veltrano.view.status.state === 7);
  await sleep(1500); // past the first second's counts
  const pid = bench.child.pid;
  const cpu0 = threadCpu(pid);
  const wall0 = performance.now();
  const t0 = await page.evaluate(() => window.veltrano.view.status.t);
  const per = [];
  for (let i = 0; i < seconds; ++i) {
    await sleep(1000);
    per.push(await page.evaluate(() => ({...window.veltrano.stats})));
  }
  const wall = (performance.now() - wall0) / 1000;
  const cpu1 = threadCpu(pid);
  const t1 = await page.evaluate(() => window.veltrano.view.status.t);
  // Serial bytes the server has that the page has not drawn yet.
  const backlog = await page.evaluate(async () => {
    const have = window.veltrano.term.bytes;
    const all = (await (await fetch('/serial.log')).arrayBuffer()).byteLength;
    return all - have;
  });
  const mean = (k) => per.reduce((s, p) => s + p[k], 0) / per.length;
  const server = (cpu1['veltrano-web'] - (cpu0['veltrano-web'] || 0)) / wall;
  const benchCpu = (cpu1.bench - cpu0.bench) / wall;
  console.log(`x${factor} regulation, ${seconds} s:`);
  console.log(`  page frames/s          ${mean('fps').toFixed(1)} (min ${
      Math.min(...per.map((p) => p.fps))})`);
  console.log(`  WebSocket messages/s   ${mean('msgPerS').toFixed(1)}`);
  console.log(`  WebSocket kB/s         ${mean('kBPerS').toFixed(1)}`);
  console.log(`  bench s per wall s     ${
      ((t1 - t0) / wall).toFixed(2)} (asked ${factor})`);
  console.log(`  serial backlog         ${backlog} bytes (${
      (backlog / 11 / 1000 / factor * 1000)
          .toFixed(1)} ms of wall time at this rate)`);
  console.log(
      `  server thread CPU      ${(100 * server).toFixed(1)} % of one core`);
  console.log(
      `  bench thread CPU       ${(100 * benchCpu).toFixed(1)} % of one core`);
  await page.close();
  bench.child.kill('SIGINT');
  await new Promise((r) => bench.child.on('exit', r));
}

async function pressLatency(browser) {
  const bench = await startBench([]);
  const page = await browser.newPage();
  await page.goto(bench.url);
  await page.waitForFunction(() => window.veltrano.view.status &&
                                   window.veltrano.view.status.t > 0.7);
  const lat = [];
  for (let i = 0; i < 20; ++i) {
    await page.click('#bp-regul');
    await page.waitForFunction((n) =>
                                   window.veltrano.view.status.press &&
                                   window.veltrano.view.status.press.id === n,
                               {}, i + 1);
    lat.push(await page.evaluate(
        () => window.veltrano.view.status.press.latency_ms));
    await sleep(150);
  }
  lat.sort((a, b) => a - b);
  console.log('x1 press, page event to the bench applying it (20 presses):');
  console.log(
      `  median ${lat[10].toFixed(2)} ms, max ${lat[19].toFixed(2)} ms`);
  await page.close();
  bench.child.kill('SIGINT');
  await new Promise((r) => bench.child.on('exit', r));
}

// The page's heap, after a full collection, every bench minute of a
// 10-minute regulation.
async function heap(browser, factor) {
  const bench = await startBench([ '--realtime', String(factor) ]);
  const page = await browser.newPage();
  await page.setViewport({width : 1400, height : 1150});
  await page.goto(bench.url);
  const cdp = await page.createCDPSession();
  await page.waitForFunction(() => window.veltrano.view.status &&
                                   window.veltrano.view.status.t > 0.7);
  await page.keyboard.press('r');
  await page.waitForFunction(() => window.veltrano.view.status.state === 7);
  const used = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize / 1e6;
  };
  const t0 = await page.evaluate(() => window.veltrano.view.status.t);
  const sizes = [];
  for (let minute = 0; minute <= 10; ++minute) {
    await page.waitForFunction((t) => window.veltrano.view.status.t >= t,
                               {timeout : 0}, t0 + 60 * minute);
    sizes.push(await used());
  }
  console.log(`JS heap after collection, 10 minutes of regulation at x${
      factor} (one figure a bench minute, MB):`);
  console.log(`  ${sizes.map((s) => s.toFixed(2)).join(' ')}`);
  console.log(`  first ${sizes[0].toFixed(2)}, last ${
      sizes.at(-1).toFixed(2)}, max ${Math.max(...sizes).toFixed(2)} MB`);
  await page.close();
  bench.child.kill('SIGINT');
  await new Promise((r) => bench.child.on('exit', r));
}

// Bench seconds per wall second of an unpaced regulation, with the logic
// view fed from a trace of every signal, and with a trace of one signal.
async function unpaced(browser) {
  const rate = async (extra) => {
    const bench = await startBench([ '--realtime', '1', ...extra ]);
    const page = await browser.newPage();
    await page.goto(bench.url);
    await page.waitForFunction(() => window.veltrano.view.status &&
                                     window.veltrano.view.status.t > 0.7);
    await page.keyboard.press('r');
    await page.waitForFunction(() => window.veltrano.view.status.state === 7);
    await page.evaluate(
        () => window.veltrano.send({cmd : 'speed', factor : 'max'}));
    await sleep(1000);
    const t0 = await page.evaluate(() => window.veltrano.view.status.t);
    const w0 = performance.now();
    await sleep(4000);
    const t1 = await page.evaluate(() => window.veltrano.view.status.t);
    const r = (t1 - t0) / ((performance.now() - w0) / 1000);
    await page.close();
    bench.child.kill('SIGINT');
    await new Promise((res) => bench.child.on('exit', res));
    return r;
  };
  const full = await rate([]);
  const one = await rate(
      [ '--vcd', path.join(work, 'one.vcd'), '--vcd-signals', 'PA0_BP_UP' ]);
  console.log('unpaced regulation ("max"), bench s per wall s:');
  console.log(`  logic view fed (every signal traced)  ${full.toFixed(1)}`);
  console.log(`  one signal traced                     ${one.toFixed(1)}`);
}

const browser = await launchChromium(
    puppeteer, fs.mkdtempSync(path.join(work, 'profile-')));
try {
  await regulation(browser, 1);
  await regulation(browser, 16);
  await pressLatency(browser);
  await unpaced(browser);
  await heap(browser, heapFactor);
} finally {
  await browser.close();
  fs.rmSync(work, {recursive : true, force : true});
}
