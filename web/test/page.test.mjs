// The bench's page in a real browser: Debian's chromium, headless, driven by
// puppeteer-core, against `veltrano-sim --web` on a free port.
//
// usage: node page.test.mjs VELTRANO_SIM BUILD_DIR
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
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
function startBench(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(sim, [ '--web', '0', ...args ],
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

async function download(page, dir) {
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior',
                 {behavior : 'allow', downloadPath : dir});
  await page.click('#download');
  const file = path.join(dir, 'veltrano-serial.log');
  for (let i = 0; i < 100 && !fs.existsSync(file); ++i)
    await new Promise((r) => setTimeout(r, 100));
  assert.ok(fs.existsSync(file), 'the log was not downloaded');
  return fs.readFileSync(file);
}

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
        await tab1.tap('#bp-regul');
        await tab2.bringToFront();
        await tab2.waitForFunction(
            () => window.veltrano.view.status.state === 8, {timeout : 5000});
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
  await check(
      'two presses on BP_Down run a harmonic test, its Bode plot is drawn',
      async () => {
        await waitPanel(tab, SPLASH[0]);
        await tab.keyboard.press('d');
        await waitPanel(tab, 'fois sur BP_Down');
        await tab.keyboard.press('d');
        await waitPanel(tab, 'Done Bis?', 60000);
        await tab.waitForSelector('#bode:not([hidden]) #gain-plot canvas',
                                  {timeout : 5000});
        const bode = await tab.evaluate(() => window.veltrano.reports.bode);
        assert.equal(bode.F.length, 15);
        assert.equal(bode.F[0], 0.2);
        assert.equal(bode.F[14], 50);
        assert.ok(Math.abs(bode.G[0] - 29.5) < 0.5,
                  `gain at 0.2 Hz ${bode.G[0]} dB`);
      });

  await check('Ctrl-C ends the run, status 0', async () => {
    fast.child.kill('SIGINT');
    const {code} = await exitOf(fast);
    assert.equal(code, 0);
  });

  // ---------------------------------------------------- the board image
  // The same page on the emulated core running the board's image.
  await tab.close();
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
