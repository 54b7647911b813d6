// The bench's page in a real browser: Debian's chromium, headless, driven by
// puppeteer-core, against `veltrano-sim --web` on a free port.
//
// usage: node page.test.mjs VELTRANO_SIM BUILD_DIR
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

import {launchChromium} from './chromium.mjs';

const [sim, buildDir] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-web-'));
const MOTOR = 'first-order:K=30,tau=40ms';
const SPLASH = [
  'Veltrano v.0.5', 'BP_UP 2* Id. temp', 'Down  2* Id. freq', 'Right 1* Regul.'
];

let failures = 0;
let passed = 0;
const benches = [];
let browser = null;

async function check(name, body) {
  try {
    await body();
    ++passed;
    console.log(`ok - ${name}`);
  } catch (e) {
    ++failures;
    console.log(
        `not ok - ${name}\n  ${String(e.stack || e).split('\n').join('\n  ')}`);
    for (const b of benches)
      console.log(`  bench stderr:\n${b.stderr.replace(/^/gm, '    ')}`);
    throw e;
  }
}

// A bench with --web on a free port; resolves once it prints its address.
function startBench(args, port = 0) {
  return new Promise((resolve, reject) => {
    const child = spawn(sim, [ '--web', String(port), ...args ],
                        {stdio : [ 'ignore', 'pipe', 'pipe' ]});
    const bench = {child, stderr : '', url : null};
    bench.exited = new Promise(
        (r) => child.on('exit', (code, signal) => r({code, signal})));
    benches.push(bench);
    child.stderr.on('data', (d) => {
      bench.stderr += d;
      const m =
          bench.stderr.match(/the bench at (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m && !bench.url) {
        bench.url = m[1];
        resolve(bench);
      }
    });
    child.on('exit', (code) => {
      if (!bench.url)
        reject(new Error(
            `the bench exited (${code}) before serving:\n${bench.stderr}`));
    });
  });
}

async function exitOf(bench, ms = 10000) {
  const timer =
      new Promise((_, rej) => setTimeout(
                      () => rej(new Error('the bench did not exit')), ms));
  return Promise.race([ bench.exited, timer ]);
}

const panelText = (page) => page.$eval('#panel-text', (el) => el.textContent);
// A tab in the background draws nothing (no animation frames), as in any
// browser: each check looks at the tab in front.
const waitPanel = async (page, text, timeout = 10000) =>
    (await page.bringToFront(), page)
        .waitForFunction(
            (t) =>
                document.getElementById('panel-text').textContent.includes(t),
            {timeout}, text);
const status = (page) => page.evaluate(() => window.veltrano.view.status);

async function newPage(url, {touch = false} = {}) {
  const page = await browser.newPage();
  await page.setViewport({width : 1400, height : 1150, hasTouch : touch});
  page.on('pageerror', (e) => {
    console.log(`page error: ${e.message}`);
    ++failures;
  });
  await page.goto(url);
  return page;
}

// The page's bytes stop growing: the instrument has said all it will.
async function serialQuiet(page) {
  let last = -1;
  for (let i = 0; i < 50; ++i) {
    const n = await page.evaluate(() => window.veltrano.term.bytes);
    if (n === last)
      return n;
    last = n;
    await new Promise((r) => setTimeout(r, 300));
  }
  throw new Error('the serial link never went quiet');
}

async function download(page, dir, selector = '#download',
                        name = 'veltrano-serial.log') {
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior',
                 {behavior : 'allow', downloadPath : dir});
  await page.click(selector);
  const file = path.join(dir, name);
  for (let i = 0; i < 100 && !fs.existsSync(file); ++i)
    await new Promise((r) => setTimeout(r, 100));
  assert.ok(fs.existsSync(file), 'the log was not downloaded');
  // A download is written under another name until it is whole.
  for (let i = 0;
       i < 50 && fs.readdirSync(dir).some((f) => f.endsWith('.crdownload'));
       ++i)
    await new Promise((r) => setTimeout(r, 100));
  return fs.readFileSync(file);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A field of the page's form set as a person types it.
const setField = (page, selector, value) => page.$eval(selector, (el, v) => {
  el.value = v;
  el.dispatchEvent(new Event('input', {bubbles : true}));
}, value);

// Every text the panel's live region takes, from now on.
const recordPanelText = (page) => page.evaluate(() => {
  window.announced = [];
  const el = document.getElementById('panel-text');
  new MutationObserver(() => window.announced.push(el.textContent))
      .observe(el, {childList : true, characterData : true, subtree : true});
});

// A text the panel never shows but for a torn cell: '?' outside the
// instrument's own "Bis?".
const torn = (text) => text.replace(/Bis\?/g, '').includes('?');

const TRACE = /^\d{3}, \d{4}$/;

async function main() {
  browser = await launchChromium(puppeteer,
                                 fs.mkdtempSync(path.join(work, 'profile-')));

  // ---------------------------------------------------------------- step
  const serialPath = path.join(work, 'serial.log');
  const screenPath = path.join(work, 'screen.png');
  const bench = await startBench(
      [ '--motor', MOTOR, '--serial', serialPath, '--screen', screenPath ]);
  const tab1 = await newPage(bench.url, {touch : true});
  const tab2 = await newPage(bench.url);

  await check(
      'the splash lines appear in the page text, in every tab', async () => {
        for (const tab of [tab1, tab2]) {
          await waitPanel(tab, SPLASH[3]);
          const lines = (await panelText(tab)).split('\n');
          assert.deepEqual(lines, SPLASH);
          // The banner's LF CR line ends make one line end each.
          const term = await tab.evaluate(() => window.veltrano.term.lines);
          const at = term.indexOf('\t\t *\tKarsolen');
          assert.ok(at >= 0, 'no banner in the terminal');
          assert.equal(term[at + 1], '\t\t *\tVeltrano v.0.5');
        }
      });

  await check(
      'only the panel text is announced; the buttons and state have their names',
      async () => {
        const regions = await tab1.evaluate(
            () => [...document.querySelectorAll(
                       '[aria-live], [role="status"], [role="log"], ' +
                       '[role="alert"], [role="timer"], output')]
                      .map((el) => el.id));
        assert.deepEqual(regions, [ 'panel-text' ]);
        const third = await tab1.$eval('#bp-regul',
                                       (el) => el.getAttribute('aria-label') +
                                               ' / ' + el.textContent);
        assert.match(third, /BP_Left/);
        assert.match(third, /Right/);
        assert.match(third, /regulation/i);
        assert.equal(await tab1.$eval('#state', (el) => el.textContent),
                     '0 · idle');
        // The buttons are on the drawn board, by the pins they are wired to.
        assert.equal(await tab1.$$eval('#pcb .bp', (b) => b.length), 3);
      });

  await check(
      'two clicks on BP_UP run a step test and its plot is drawn', async () => {
        await tab1.bringToFront();
        await tab1.click('#bp-up');
        await waitPanel(tab1, 'PWM=40% ...');
        await new Promise((r) =>
                              setTimeout(r, 400)); // the motor settles at 40 %
        await tab1.click('#bp-up');
        await waitPanel(tab1, 'Done. Bis?');
        await tab1.waitForSelector('#step:not([hidden]) #step-plot canvas',
                                   {timeout : 5000});
        const step = await tab1.evaluate(() => window.veltrano.reports.step);
        assert.equal(step.samples.length, 200);
        assert.equal(step.r0, 40);
        assert.ok(Math.abs(step.fit.K - 30) < 0.1, `K = ${step.fit.K}`);
        assert.ok(Math.abs(step.fit.tau - 40) < 0.5,
                  `tau = ${step.fit.tau} ms`);
      });

  await check(
      'the step report exports as CSV and its plot as PNG, and its ' +
          'values are in a table',
      async () => {
        await tab1.bringToFront();
        const dir = fs.mkdtempSync(path.join(work, 'csv-'));
        const csv = (await download(tab1, dir, 'button.csv[data-report="step"]',
                                    'veltrano-step.csv'))
                        .toString()
                        .trim()
                        .split('\n');
        assert.equal(csv[0], 'time_ms,speed_counts,fit_counts');
        assert.equal(csv.length, 201);
        const step = await tab1.evaluate(() => window.veltrano.reports.step);
        assert.equal(csv[1].split(',')[1], String(step.samples[0]));
        assert.equal(csv[200].split(',')[1], String(step.samples[199]));
        const png = await download(tab1, dir, 'button.png[data-plot="step"]',
                                   'veltrano-step.png');
        assert.equal(png.subarray(1, 4).toString(), 'PNG');
        assert.ok(png.length > 2000, `PNG of ${png.length} bytes`);
        assert.equal(await tab1.$$eval('#step-table tr', (r) => r.length), 201);
      });

  await check(
      'a resized window redraws the plots at the new width', async () => {
        const widths = () => tab1.evaluate(() => {
          const out = {};
          for (const [name, u] of Object.entries(window.veltrano.plots)) {
            out[name] = [ u.width, u.root.parentElement.clientWidth ];
          }
          return out;
        });
        const before = await widths();
        await tab1.setViewport({width : 1000, height : 1150});
        await tab1.waitForFunction((w) => window.veltrano.plots.step.width < w,
                                   {timeout : 5000}, before.step[0]);
        await sleep(200);
        const after = await widths();
        for (const name of ['live', 'step']) {
          assert.ok(after[name][0] < before[name][0],
                    `${name}: ${before[name][0]} then ${after[name][0]}`);
          assert.ok(
              Math.abs(after[name][0] - after[name][1]) <= 1,
              `${name} is ${after[name][0]} px in a box of ${after[name][1]}`);
        }
        await tab1.setViewport({width : 1400, height : 1150});
        await tab1.waitForFunction((w) => window.veltrano.plots.step.width >= w,
                                   {timeout : 5000}, before.step[0]);
      });

  await check('the other tab sees the same run', async () => {
    await waitPanel(tab2, 'Done. Bis?');
    await tab2.waitForSelector('#step:not([hidden]) #step-plot canvas',
                               {timeout : 5000});
  });

  await check(
      'a key in one tab and a touch in the other run a regulation',
      async () => {
        await tab2.bringToFront();
        await tab2.keyboard.press('r');
        await tab1.bringToFront();
        await tab1.waitForFunction(
            () => window.veltrano.view.status.state === 7, {timeout : 5000});
        await tab1.waitForFunction(() => window.veltrano.reports.regulation,
                                   {timeout : 5000});
        await tab1.waitForSelector('#regul:not([hidden]) #regul-plot canvas');
        await new Promise((r) => setTimeout(r, 500));
        const range = await tab1.evaluate(() => {
          const y = window.veltrano.plots.regul.scales.y;
          return y.max - y.min;
        });
        assert.ok(range >= 100, `the speed axis spans ${range} counts`);
        await tab1.tap('#bp-regul');
        await tab2.bringToFront();
        await tab2.waitForFunction(
            () => window.veltrano.view.status.state === 8, {timeout : 5000});
      });

  await check('a second regulation has its own time axis', async () => {
    await tab1.bringToFront();
    const first = await tab1.evaluate(() => ({
                                        count : window.veltrano.regul.count,
                                        end : window.veltrano.regul.t.at(-1)
                                      }));
    assert.equal(first.count, 1);
    assert.ok(first.end > 0.4, `first regulation ${first.end} s`);
    await tab1.keyboard.press('r');
    await tab1.waitForFunction(() => window.veltrano.regul.count === 2 &&
                                     window.veltrano.regul.t.length > 50,
                               {timeout : 5000});
    // The drawn motor turns, driven forwards.
    const r0 = await tab1.$eval('#rotor', (el) => el.getAttribute('transform'));
    await tab1.waitForFunction(
        (r) => document.getElementById('rotor').getAttribute('transform') !== r,
        {timeout : 5000, polling : 100}, r0);
    assert.equal(await tab1.$eval('#dir', (el) => el.textContent), 'run');
    const second = await tab1.evaluate(() => window.veltrano.regul.t);
    assert.equal(second[0], 0);
    assert.ok(second.at(-1) < first.end, `second is at ${second.at(-1)} s`);
  });

  await check(
      'the regulation exports as CSV, the values the plot holds', async () => {
        await tab1.bringToFront();
        const dir = fs.mkdtempSync(path.join(work, 'csv-'));
        const before =
            await tab1.evaluate(() => window.veltrano.regul.t.length);
        const csv =
            (await download(tab1, dir, 'button.csv[data-report="regul"]',
                            'veltrano-regul.csv'))
                .toString()
                .trim()
                .split('\n');
        const r = await tab1.evaluate(() => ({
                                        t : window.veltrano.regul.t,
                                        duty : window.veltrano.regul.duty,
                                        speed : window.veltrano.regul.speed
                                      }));
        assert.equal(csv[0], 'time_s,duty_percent,speed_counts');
        // Taken while the regulation ran on: between the lines held
        // before the click and after it.
        const rows = csv.length - 1;
        assert.ok(rows >= before && rows <= r.t.length,
                  `${rows} rows, ${before} to ${r.t.length} lines`);
        assert.equal(csv[1], `0.000,${r.duty[0]},${r.speed[0]}`);
        assert.equal(csv[rows], `${r.t[rows - 1].toFixed(3)},${
                                    r.duty[rows - 1]},${r.speed[rows - 1]}`);
      });

  await check(
      "a capture of the last 5 ms shows the regulation's trace " +
          'lines decoded from PA2_TX',
      async () => {
        await tab1.select('#logic-ms', '5');
        await tab1.click('#logic-capture');
        await tab1.waitForFunction(() => window.veltrano.logic.capture,
                                   {timeout : 5000});
        const c = await tab1.evaluate(
            () => ({
              length : window.veltrano.logic.capture.length,
              text : document.getElementById('logic-decoded').textContent
            }));
        assert.equal(c.length, 5e6);
        assert.match(c.text, /text: .*\d{3}, \d{4}\\r\\n\d{3}, \d{4}/);
      });

  await check(
      'the terminal holds still when scrolled back or paused, ' +
          'hides the trace lines and clears',
      async () => {
        await tab1.bringToFront();
        const text = () => tab1.$eval('#terminal', (el) => el.textContent);
        // The steady regulation's lines are all alike: what moves is
        // counted as changes of the terminal's text.
        await tab1.evaluate(() => {
          window.termChanges = 0;
          new MutationObserver(() => ++window.termChanges)
              .observe(
                  document.getElementById('terminal'),
                  {childList : true, characterData : true, subtree : true});
        });
        const changesIn = async (ms) => {
          const c0 = await tab1.evaluate(() => window.termChanges);
          const b0 = await tab1.evaluate(() => window.veltrano.term.bytes);
          await sleep(ms);
          const b1 = await tab1.evaluate(() => window.veltrano.term.bytes);
          assert.ok(b1 > b0 + 1000, 'no trace lines arrived');
          return (await tab1.evaluate(() => window.termChanges)) - c0;
        };
        assert.ok(await changesIn(300) > 0, 'the terminal is not drawn');
        // Scrolled back: the text stays where the reader put it.
        await tab1.$eval('#terminal', (el) => { el.scrollTop = 0; });
        await sleep(100);
        assert.equal(await changesIn(500), 0, 'the text moved');
        assert.equal(await tab1.$eval('#terminal', (el) => el.scrollTop), 0);
        await tab1.waitForSelector('#term-bottom:not([hidden])');
        await tab1.click('#term-bottom');
        assert.ok(await changesIn(300) > 0, 'it does not follow again');
        // Paused at the bottom: the same.
        await tab1.click('#term-pause');
        await sleep(100);
        assert.equal(await changesIn(500), 0, 'the text moved');
        await tab1.click('#term-pause');
        assert.ok(await changesIn(300) > 0, 'it does not resume');
        // The trace lines hidden, the rest shown.
        await tab1.click('#term-hide-trace');
        await sleep(300);
        const lines = (await text()).split('\n');
        assert.ok(!lines.some((l) => TRACE.test(l)), 'a trace line is shown');
        assert.ok(lines.some((l) => l.startsWith('Vitesse = [')),
                  'the step report is hidden too');
        await tab1.click('#term-hide-trace');
        await sleep(300);
        assert.ok((await text()).split('\n').some((l) => TRACE.test(l)));
        await tab1.click('#term-clear');
        const after = (await text()).split('\n');
        assert.ok(!after.some((l) => l.startsWith('Vitesse = [')),
                  'cleared text is back');
      });

  await check('a zoom on the live plot stays while frames arrive', async () => {
    await tab1.bringToFront();
    await tab1.$eval('#live-plot', (el) => el.scrollIntoView());
    const box = await (await tab1.$('#live-plot .u-over')).boundingBox();
    const y = box.y + box.height / 2;
    await tab1.mouse.move(box.x + box.width * 0.3, y);
    await tab1.mouse.down();
    await tab1.mouse.move(box.x + box.width * 0.5, y, {steps : 5});
    await tab1.mouse.up();
    const scale = () => tab1.evaluate(() => {
      const x = window.veltrano.plots.live.scales.x;
      return [ x.min, x.max ];
    });
    const zoomed = await scale();
    await sleep(600);
    assert.deepEqual(await scale(), zoomed);
    assert.equal(await tab1.evaluate(() => window.veltrano.live.zoomed), true);
    await tab1.click('#live-follow');
    await tab1.waitForFunction((m) => window.veltrano.plots.live.scales.x.max >
                                      m + 0.2,
                               {}, zoomed[1]);
    await tab1.keyboard.press('r');
    await tab1.waitForFunction(() => window.veltrano.view.status.state === 8,
                               {timeout : 5000});
  });

  await check(
      'Pause holds the bench; x4 and Resume set it going again at x4',
      async () => {
        await tab1.bringToFront();
        await tab1.click('#pause');
        await tab1.waitForFunction(() => window.veltrano.view.status.paused);
        const held = (await status(tab1)).t;
        await new Promise((r) => setTimeout(r, 300));
        assert.equal((await status(tab1)).t, held,
                     'bench time moved while paused');
        await tab1.click('button.factor[data-factor="4"]');
        await tab1.click('#pause');
        await tab1.waitForFunction(() => !window.veltrano.view.status.paused);
        assert.equal((await status(tab1)).factor, 4);
        const t0 = (await status(tab1)).t;
        await tab1.waitForFunction(
            (t) => window.veltrano.view.status.t > t + 0.1, {}, t0);
      });

  await check('bad messages are refused and the bench goes on', async () => {
    await tab1.bringToFront();
    const before = (await status(tab1)).t;
    const closeCode =
        await tab1.evaluate(() => new Promise((resolve) => {
                              const ws =
                                  new WebSocket(`ws://${location.host}/ws`);
                              ws.onopen = () => {
                                ws.send('{"cmd":');
                                ws.send('{"cmd":"jump"}');
                                ws.send('x'.repeat(4096));
                              };
                              ws.onclose = (ev) => resolve(ev.code);
                            }));
    // The server sends 1009 (message too big); Chromium may report the
    // closing as 1006 when the server's end of the TCP closes first.
    assert.ok([ 1006, 1009 ].includes(closeCode), `closed with ${closeCode}`);
    await tab1.waitForFunction((t) => window.veltrano.view.status.t > t + 0.2,
                               {}, before);
    assert.match(bench.stderr, /not JSON: message ignored/);
    assert.match(bench.stderr, /unknown command: message ignored/);
    assert.match(bench.stderr, /message over 512 bytes: connection closed/);
  });

  let downloaded;
  await tab1.bringToFront();
  await check('the log downloads', async () => {
    await serialQuiet(tab1);
    downloaded = await download(tab1, fs.mkdtempSync(path.join(work, 'dl-')));
    assert.ok(downloaded.includes('Vitesse = ['));
  });

  const shot = path.join(buildDir, 'web-page.png');
  await tab1.screenshot({path : shot, fullPage : true});
  console.log(`# screenshot: ${shot}`);

  await check("the page's Quit ends the run, status 0", async () => {
    tab1.once('dialog', (d) => d.accept());
    await tab1.click('#quit');
    const {code} = await exitOf(bench);
    assert.equal(code, 0);
    await tab2.waitForFunction(() => !window.veltrano.view.status.running,
                               {timeout : 5000});
  });

  await check('the downloaded log equals the --serial capture', async () => {
    const captured = fs.readFileSync(serialPath);
    assert.ok(captured.length > 1000);
    assert.ok(downloaded.equals(captured),
              `download ${downloaded.length} bytes, capture ${
                  captured.length} bytes`);
  });
  await check(
      "the page's panel is the picture of --screen, dot for dot", async () => {
        const png = 'data:image/png;base64,' +
                    fs.readFileSync(screenPath).toString('base64');
        const differ = await tab1.evaluate(async (url) => {
          const img = new Image();
          img.src = url;
          await img.decode();
          const c = document.createElement('canvas');
          c.width = img.width;
          c.height = img.height;
          const x = c.getContext('2d');
          x.drawImage(img, 0, 0);
          const want = x.getImageData(0, 0, c.width, c.height).data;
          const oled = document.getElementById('oled');
          if (oled.width !== c.width || oled.height !== c.height) {
            return `size ${oled.width}x${oled.height}, --screen ${c.width}x${
                c.height}`;
          }
          const got =
              oled.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let n = 0;
          for (let i = 0; i < got.length; ++i)
            if (got[i] !== want[i])
              ++n;
          return n;
        }, png);
        assert.equal(differ, 0);
        assert.equal(
            await panelText(tab1),
            'Done. Bis?\nBP_UP 2* Id. temp\nBP_Down 2* Id. fr\nBP_Left Regul.');
      });
  await tab1.close();
  await tab2.close();

  // ------------------------------------------------------------ harmonic
  // As fast as the host runs: the page must keep up and still draw the
  // report when it comes.
  const fast = await startBench([ '--motor', MOTOR, '--realtime', '256' ]);
  const tab = await newPage(fast.url);
  await check('a bench started at x256 shows x256 selected', async () => {
    await waitPanel(tab, SPLASH[0]);
    assert.deepEqual(await tab.$$eval('button.factor[aria-pressed="true"]',
                                      (b) => b.map((e) => e.dataset.factor)),
                     [ '256' ]);
  });
  await check(
      'two presses on BP_Down run a harmonic test at x16, its Bode plot is ' +
          'drawn, and no panel text announced holds an unknown cell',
      async () => {
        await tab.click('button.factor[data-factor="16"]');
        await tab.waitForFunction(() => window.veltrano.view.status.factor ===
                                        16);
        await recordPanelText(tab);
        await tab.keyboard.press('d');
        await waitPanel(tab, 'fois sur BP_Down');
        await tab.keyboard.press('d');
        await waitPanel(tab, 'Done Bis?', 60000);
        const announced = await tab.evaluate(() => window.announced);
        assert.ok(announced.length > 30,
                  `${announced.length} changes of the panel text`);
        const bad = announced.filter(torn);
        assert.deepEqual(
            bad, [],
            `${bad.length} of ${announced.length} announced texts torn`);
        await tab.waitForSelector('#bode:not([hidden]) #gain-plot canvas',
                                  {timeout : 5000});
        const bode = await tab.evaluate(() => window.veltrano.reports.bode);
        assert.equal(bode.F.length, 15);
        assert.equal(bode.F[0], 0.2);
        assert.equal(bode.F[14], 50);
        assert.ok(Math.abs(bode.G[0] - 29.5) < 0.5,
                  `gain at 0.2 Hz ${bode.G[0]} dB`);
        const dir = fs.mkdtempSync(path.join(work, 'csv-'));
        const csv = (await download(tab, dir, 'button.csv[data-report="bode"]',
                                    'veltrano-bode.csv'))
                        .toString()
                        .trim()
                        .split('\n');
        assert.equal(csv[0], 'frequency_hz,gain_db,phase_deg');
        assert.equal(csv.length, 16);
        assert.equal(csv[1], `0.2,${bode.G[0]},${bode.P[0]}`);
        assert.equal(csv[15], `50,${bode.G[14]},${bode.P[14]}`);
      });

  await check('"max" runs the bench as fast as it goes', async () => {
    await tab.click('button.factor[data-factor="max"]');
    await tab.waitForFunction(() =>
                                  window.veltrano.view.status.factor === 'max');
    assert.equal(await tab.$eval('#factor', (el) => el.textContent),
                 'as fast as it goes');
    const t0 = (await status(tab)).t;
    await sleep(1000);
    const t1 = (await status(tab)).t;
    assert.ok(t1 - t0 > 16, `${t1 - t0} s of bench time in a second`);
  });

  await check('Ctrl-C ends the run, status 0', async () => {
    fast.child.kill('SIGINT');
    const {code} = await exitOf(fast);
    assert.equal(code, 0);
  });

  // ------------------------------------------ a bench that dies, another
  await tab.close();
  const first = await startBench([ '--motor', MOTOR ]);
  const port = Number(new URL(first.url).port);
  const lost = await newPage(first.url);
  await check(
      'a killed bench greys the page, which finds the next bench on ' +
          'its port and resynchronises with no reload',
      async () => {
        await waitPanel(lost, SPLASH[3]);
        await lost.click('#bp-up');
        await waitPanel(lost, 'PWM=40% ...');
        first.child.kill('SIGKILL');
        await lost.waitForFunction(
            () => document.body.classList.contains('stale'), {timeout : 5000});
        assert.match(await lost.$eval('#link', (el) => el.textContent),
                     /stopped/);
        assert.ok(await lost.$$eval('.bp, button.factor, #pause',
                                    (els) => els.every((el) => el.disabled)));
        // Still the last it knew, greyed: the page did not reload.
        assert.equal((await panelText(lost)).split('\n')[0], 'PWM=40% ...');
        // Several retries find no one; the page keeps trying.
        await sleep(3000);
        assert.match(await lost.$eval('#link', (el) => el.textContent),
                     /trying again in/);
        const second =
            await startBench([ '--motor', 'first-order:K=12,tau=80ms' ], port);
        await lost.waitForFunction(
            () => window.veltrano.view.connections === 2 &&
                  !document.body.classList.contains('stale'),
            {timeout : 20000}); // a retry is at most 4 s away
        await waitPanel(lost, SPLASH.join('\n'));
        const s = await status(lost);
        assert.equal(s.motor, 'first-order:K=12,tau=80ms');
        assert.equal(s.state, 0);
        assert.equal(await lost.$eval('#state', (el) => el.textContent),
                     '0 · idle');
        // The new bench's history, once: not joined onto the old.
        const term = await lost.evaluate(() => window.veltrano.term.lines);
        assert.equal(term.filter((l) => l === '\t\t *\tVeltrano v.0.5').length,
                     1);
        const liveT = await lost.evaluate(() => window.veltrano.live.t);
        assert.ok(liveT[0] < s.t && liveT.at(-1) <= s.t + 0.05,
                  `live plot from ${liveT[0]} to ${liveT.at(-1)} s`);
        assert.ok(!(await lost.$$eval('.bp, button.factor, #pause',
                                      (els) => els.some((el) => el.disabled))));
        await lost.click('#bp-up');
        await waitPanel(lost, 'PWM=40% ...');
        lost.second = second;
      });

  await check(
      'the page power-cycles the bench with another motor and noise; ' +
          'a bad model is refused with its reason',
      async () => {
        const bench2 = lost.second;
        await lost.click('#setup summary');
        await setField(lost, '#setup-motor', 'dc:R=3');
        await setField(lost, '#setup-noise', '2');
        await setField(lost, '#setup-faults', 'display-no-ack');
        await lost.click('#power-apply');
        await lost.waitForFunction(() => window.veltrano.view.status.boot === 2,
                                   {timeout : 5000});
        const s = await status(lost);
        assert.equal(s.motor, 'dc:R=3');
        assert.equal(s.noise, 2);
        assert.deepEqual(s.faults, [ 'display-no-ack' ]);
        // A display that acknowledges nothing shows nothing.
        await lost.waitForFunction(() => window.veltrano.view.status.t > 1.0);
        assert.equal((await panelText(lost)).trim(), '');
        assert.equal(s.state, 0);
        assert.ok(s.t < 5, `bench time ${s.t} s after the power-up`);
        // The live plot holds this power-up's samples only.
        const seen = await lost.evaluate(() => ({
                                           t : window.veltrano.view.status.t,
                                           live : window.veltrano.live.t
                                         }));
        assert.ok(seen.live[0] < 0.5 && seen.live.at(-1) <= seen.t + 0.05,
                  `the live plot keeps ${seen.live[0]} to ${
                      seen.live.at(-1)} s at ${seen.t} s`);
        await setField(lost, '#setup-motor', 'dc:R=-1');
        await lost.click('#power-apply');
        await lost.waitForFunction(
            () => document.getElementById('setup-notice').textContent,
            {timeout : 5000});
        assert.match(await lost.$eval('#setup-notice', (el) => el.textContent),
                     /R/);
        assert.equal((await status(lost)).boot, 2);
        await setField(lost, '#setup-motor', 'dc:R=3');
        await setField(lost, '#setup-faults', 'spi-stall@x');
        await lost.click('#power-apply');
        await lost.waitForFunction(
            () => /fault/.test(
                document.getElementById('setup-notice').textContent),
            {timeout : 5000});
        assert.equal((await status(lost)).boot, 2);
        // The plain power-cycle keeps the set-up.
        await lost.click('#power-cycle');
        await lost.waitForFunction(() => window.veltrano.view.status.boot === 3,
                                   {timeout : 5000});
        assert.equal((await status(lost)).motor, 'dc:R=3');
        assert.deepEqual((await status(lost)).faults, [ 'display-no-ack' ]);
        // The flashed image on the emulated core, and back.
        await setField(lost, '#setup-faults', '');
        await lost.select('#setup-core', 'image');
        await lost.click('#power-apply');
        await lost.waitForFunction(() => window.veltrano.view.status.boot === 4,
                                   {timeout : 5000});
        assert.equal((await status(lost)).core, 'image');
        await waitPanel(lost, SPLASH[3], 30000);
        assert.match(await lost.$eval('#mcu-core', (el) => el.textContent),
                     /image/);
        await lost.select('#setup-core', 'host');
        await lost.click('#power-apply');
        await lost.waitForFunction(() => window.veltrano.view.status.boot === 5,
                                   {timeout : 5000});
        assert.equal((await status(lost)).core, 'host');
        await waitPanel(lost, SPLASH[3]);
        // The host core cannot reset the chip alone: its Reset says it
        // power-cycles, and does.
        assert.equal(await lost.$eval('#reset', (el) => el.textContent),
                     'Reset (power-cycle)');
        assert.match(await lost.$eval('#reset', (el) => el.title),
                     /host core cannot reset/);
        await lost.click('#reset');
        await lost.waitForFunction(() => window.veltrano.view.status.boot === 6,
                                   {timeout : 5000});
        assert.match(await lost.$eval('#setup-notice', (el) => el.textContent),
                     /power-cycled/);
        assert.equal((await status(lost)).core, 'host');
        await waitPanel(lost, SPLASH[3]);
      });

  await check(
      'the logic view, armed on PA2_TX across a power-cycle, shows ' +
          "the banner's serial bytes decoded, zooms, and downloads " +
          'its window as a VCD',
      async () => {
        const bench2 = lost.second;
        await lost.select('#logic-trigger', 'PA2_TX');
        await lost.select('#logic-ms', '20');
        await lost.click('#logic-capture');
        await lost.waitForFunction(
            () => window.veltrano.view.status.logic_waiting, {timeout : 5000});
        await sleep(300);
        assert.equal(await lost.evaluate(() => window.veltrano.logic.capture),
                     null, 'captured with no edge on PA2_TX');
        await lost.click('#power-cycle');
        // The bench's start-up at x1 first; a loaded machine takes longer.
        await lost.waitForFunction(() => window.veltrano.logic.capture,
                                   {timeout : 30000});
        const decoded =
            await lost.$eval('#logic-decoded', (el) => el.textContent);
        assert.ok(
            decoded.includes('text: \\t\\t *****************************' +
                             '**\\n\\r\\t\\t *\\tKarsolen\\n\\r\\t\\t *\\t' +
                             'Veltrano v.0.5\\n\\r'),
            decoded.slice(0, 400));
        const bytes = await lost.evaluate(
            () => window.veltrano.logic.capture.bytes.uart[0].bytes.map(
                (b) => b.b));
        // The expander's frames and the display's are decoded too.
        const c = await lost.evaluate(
            () => ({
              spi : window.veltrano.logic.capture.bytes.spi.length,
              i2c : window.veltrano.logic.capture.bytes.i2c.length,
              from : window.veltrano.logic.from,
              to : window.veltrano.logic.to
            }));
        assert.ok(c.spi > 0 && c.i2c > 0, JSON.stringify(c));
        // A drag zooms into the window, a double-click shows it
        // whole.
        await lost.$eval('#logic', (el) => el.scrollIntoView());
        const box = await (await lost.$('#logic')).boundingBox();
        const y = box.y + 30;
        await lost.mouse.move(box.x + 200, y);
        await lost.mouse.down();
        await lost.mouse.move(box.x + 400, y, {steps : 4});
        await lost.mouse.up();
        const zoomed = await lost.evaluate(
            () => [window.veltrano.logic.from, window.veltrano.logic.to]);
        assert.ok(zoomed[0] > c.from && zoomed[1] < c.to,
                  `zoomed to ${zoomed}`);
        await lost.mouse.click(box.x + 300, y, {clickCount : 2});
        assert.deepEqual(
            await lost.evaluate(
                () => [window.veltrano.logic.from, window.veltrano.logic.to]),
            [ c.from, c.to ]);
        const vcd =
            await download(lost, fs.mkdtempSync(path.join(work, 'vcd-')),
                           '#logic-vcd', 'veltrano-logic.vcd');
        const file = path.join(work, 'logic.vcd');
        fs.writeFileSync(file, vcd);
        assert.match(vcd.toString(), /\$var wire 1 \S+ PA2_TX \$end/);
        // PulseView's decoder reads the same bytes from it.
        const sigrok =
            spawnSync('sigrok-cli',
                      [
                        '-i', file, '-I', 'vcd', '-P',
                        'uart:rx=PA2_TX:baudrate=230400', '-A', 'uart=rx-data'
                      ],
                      {encoding : 'utf8'});
        if (sigrok.error) {
          console.log('# sigrok-cli is not installed: the VCD not decoded');
        } else {
          const got = sigrok.stdout.trim().split('\n').map(
              (l) => parseInt(l.split(': ')[1], 16));
          assert.deepEqual(got, bytes);
        }
        bench2.child.kill('SIGINT');
        assert.equal((await exitOf(bench2)).code, 0);
      });
  await lost.close();

  // ---------------------------------------------------- the board image
  // The same page on the emulated core running the board's image.
  const image = await startBench([ '--image', '--motor', MOTOR ]);
  const imageTab = await newPage(image.url);
  await check('on the board image, two clicks on BP_UP run a step test',
              async () => {
                await waitPanel(imageTab, SPLASH[3], 30000);
                await imageTab.click('#bp-up');
                await waitPanel(imageTab, 'PWM=40% ...', 10000);
                await new Promise((r) => setTimeout(r, 400));
                await imageTab.click('#bp-up');
                await waitPanel(imageTab, 'Done. Bis?', 10000);
                await imageTab.waitForSelector(
                    '#step:not([hidden]) #step-plot canvas', {timeout : 5000});
                const step =
                    await imageTab.evaluate(() => window.veltrano.reports.step);
                assert.equal(step.samples.length, 200);
                assert.ok(Math.abs(step.fit.K - 30) < 0.1, `K = ${step.fit.K}`);
              });
  await check(
      'Reset mid-regulation on the image core restarts the firmware: the ' +
          'banner comes again, the page stays connected, the motor coasts',
      async () => {
        assert.equal(await imageTab.$eval('#reset', (el) => el.textContent),
                     'Reset');
        await imageTab.keyboard.press('r');
        await imageTab.waitForFunction(
            () => window.veltrano.view.status.state === 7 &&
                  window.veltrano.view.status.speed > 1000,
            {timeout : 10000});
        await imageTab.click('#reset');
        await imageTab.waitForFunction(
            () => window.veltrano.view.status.resets === 1 &&
                  window.veltrano.view.status.state === 0,
            {timeout : 10000});
        await waitPanel(imageTab, SPLASH[3], 30000);
        const s = await status(imageTab);
        assert.equal(s.boot, 1, 'a power-cycle, not a reset');
        assert.ok(
            await imageTab.evaluate(() => window.veltrano.view.connected));
        const dir = fs.mkdtempSync(path.join(work, 'reset-'));
        const log = (await download(imageTab, dir)).toString();
        assert.equal(log.split('\tKarsolen').length - 1, 2,
                     'the banner is not there twice');
        // The PWM stops at the reset; the speed falls from where it was,
        // with the motor's time constant, not to 0 at once.
        const live = await imageTab.evaluate(() => window.veltrano.live);
        let k = live.duty.length - 1;
        while (k > 0 && !(live.duty[k - 1] > 0 && live.duty[k] === 0))
          --k;
        assert.ok(k > 0, 'no stop of the PWM in the live samples');
        const at = live.speed[k - 1];
        assert.ok(at > 1000, `${at} counts at the reset`);
        assert.ok(live.speed[k] > at / 2,
                  `${live.speed[k]} counts right after the reset`);
        const later = live.t.findIndex((t) => t > live.t[k] + 0.02);
        assert.ok(later > k, 'no samples 20 ms after the reset');
        assert.ok(live.speed[later] > 0 && live.speed[later] < at * 0.9,
                  `${live.speed[later]} counts 20 ms after the reset`);
        image.child.kill('SIGINT');
        assert.equal((await exitOf(image)).code, 0);
      });
}

try {
  await main();
} catch (e) {
  if (failures === 0) {
    ++failures;
    console.log(`not ok - ${e.stack || e}`);
  }
} finally {
  if (browser)
    await browser.close().catch(() => {});
  for (const b of benches)
    if (b.child.exitCode === null)
      b.child.kill('SIGKILL');
  fs.rmSync(work, {recursive : true, force : true});
}
console.log(`${passed} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
