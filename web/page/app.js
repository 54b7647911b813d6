// The bench's page: one WebSocket to the bench, drawn at the display's rate
// with whatever arrived since the last drawing; when the bench goes away,
// what is stale is greyed and the page looks for a bench again.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  // ------------------------------------------------------------ the panel
  // The same picture as the bench's --screen: 4 screen pixels per dot with
  // a one-pixel gap, black glass, the module's blue board.
  const DOT = 4, BEZEL = 28, BOARD = 18, COLS = 128, ROWS = 64;
  const BOARD_RGB = [ 22, 58, 122 ], GLASS_RGB = [ 8, 9, 12 ];
  const OFF_RGB = [ 16, 18, 22 ], LIT_RGB = [ 190, 232, 255 ];
  const oled = $('oled');
  const ctx = oled.getContext('2d');

  function drawPanel(dots, contrast) {
    const w = oled.width, h = oled.height;
    const img = ctx.createImageData(w, h);
    const px = img.data;
    const put = (x, y, c) => {
      const i = (y * w + x) * 4;
      px[i] = c[0];
      px[i + 1] = c[1];
      px[i + 2] = c[2];
      px[i + 3] = 255;
    };
    for (let y = 0; y < h; ++y)
      for (let x = 0; x < w; ++x)
        put(x, y, BOARD_RGB);
    const gw = COLS * DOT + 2 * BEZEL, gh = ROWS * DOT + 2 * BEZEL;
    for (let y = BOARD; y < BOARD + gh; ++y)
      for (let x = BOARD; x < BOARD + gw; ++x)
        put(x, y, GLASS_RGB);
    const k = 0.45 + 0.55 * contrast / 255;
    const lit = LIT_RGB.map((v) => Math.trunc(v * k));
    const x0 = BOARD + BEZEL, y0 = BOARD + BEZEL;
    for (let y = 0; y < ROWS; ++y) {
      for (let x = 0; x < COLS; ++x) {
        const on = dots && (dots[(y * COLS + x) >> 3] >> (7 - (x & 7))) & 1;
        const c = on ? lit : OFF_RGB;
        for (let dy = 0; dy < DOT - 1; ++dy)
          for (let dx = 0; dx < DOT - 1; ++dx)
            put(x0 + x * DOT + dx, y0 + y * DOT + dy, c);
      }
    }
    ctx.putImageData(img, 0, 0);
  }

  function decodeBase64(text) {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; ++i)
      out[i] = bin.charCodeAt(i);
    return out;
  }

  // ------------------------------------------------------------ files
  function saveBlob(blob, name) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }

  const csvBlob = (header, rows) => new Blob(
      [ [ header, ...rows.map((r) => r.join(',')) ].join('\n') + '\n' ],
      {type : 'text/csv'});

  function fillTable(table, header, rows) {
    const head = document.createElement('tr');
    for (const h of header) {
      const th = document.createElement('th');
      th.scope = 'col';
      th.textContent = h;
      head.appendChild(th);
    }
    const body = rows.map((r) => {
      const tr = document.createElement('tr');
      for (const v of r) {
        const td = document.createElement('td');
        td.textContent = v;
        tr.appendChild(td);
      }
      return tr;
    });
    table.replaceChildren(head, ...body);
  }

  // ------------------------------------------------------------ the plots
  const hasPlots = typeof uPlot === 'function';
  const plotWidth = (el) => Math.max(240, Math.floor(el.clientWidth || 480));
  const plots = {};

  // A plot that follows its box's width.
  function fitWidths(entries) {
    for (const e of entries) {
      const u = e.target.plot;
      const w = plotWidth(e.target);
      if (u && u.width !== w)
        u.setSize({width : w, height : u.height});
    }
  }
  const resizer = typeof ResizeObserver === 'function'
                      ? new ResizeObserver(fitWidths)
                      : null;

  function makePlot(name, el, opts, data) {
    if (!hasPlots) {
      el.textContent =
          'The charting library is not installed (scripts/setup.sh).';
      return null;
    }
    const u = new uPlot(
        Object.assign({width : plotWidth(el), height : 220}, opts), data, el);
    el.plot = u;
    plots[name] = u;
    if (resizer)
      resizer.observe(el);
    return u;
  }

  function savePlot(name) {
    const u = plots[name];
    if (!u)
      return;
    u.ctx.canvas.toBlob((b) => saveBlob(b, `veltrano-${name}.png`),
                        'image/png');
  }

  const LIVE_SECONDS = 10;
  const live = {t : [], speed : [], duty : [], zoomed : false};
  const livePlot = makePlot('live', $('live-plot'), {
    scales : {x : {time : false}, duty : {range : [ 0, 100 ]}},
    axes : [
      {label : 'bench time (s)'}, {label : 'speed (counts)'},
      {scale : 'duty', side : 1, label : 'duty (%)', grid : {show : false}}
    ],
    series : [
      {}, {label : 'speed', stroke : '#1565c0', width : 1.5},
      {label : 'duty', stroke : '#ef6c00', width : 1.5, scale : 'duty'}
    ],
    hooks : {
      // A drag across the plot zooms; the next frames keep that zoom.
      setSelect : [ (u) => {
        if (u.select.width > 0)
          setLiveZoom(true);
      } ],
    },
  },
                            [ [], [], [] ]);
  function setLiveZoom(on) {
    live.zoomed = on;
    $('live-follow').disabled = !on;
    liveDirty = true;
  }
  if (livePlot)
    livePlot.over.addEventListener('dblclick', () => setLiveZoom(false));
  $('live-follow').addEventListener('click', () => setLiveZoom(false));

  // The first-order fit of the step: y = y0 + A (1 - exp(-(t - 1 ms)/tau))
  // on the samples from 1 ms on; y0 and A by least squares for each tau,
  // tau by a golden-section search on its logarithm.
  function fitStep(y, r0) {
    const n = y.length;
    if (n < 4)
      return null;
    const sse = (tau) => {
      let s1 = 0, sb = 0, sbb = 0, sy = 0, sby = 0, m = 0;
      for (let k = 1; k < n; ++k) {
        const b = 1 - Math.exp(-(k - 1) / tau);
        s1 += 1;
        sb += b;
        sbb += b * b;
        sy += y[k];
        sby += b * y[k];
        ++m;
      }
      const det = s1 * sbb - sb * sb;
      if (Math.abs(det) < 1e-12)
        return {err : Infinity};
      const A = (s1 * sby - sb * sy) / det;
      const y0 = (sy - A * sb) / s1;
      let err = 0;
      for (let k = 1; k < n; ++k) {
        const e = y[k] - (y0 + A * (1 - Math.exp(-(k - 1) / tau)));
        err += e * e;
      }
      return {err, A, y0, rms : Math.sqrt(err / m)};
    };
    let lo = Math.log(0.1), hi = Math.log(10000); // tau in ms
    const g = (Math.sqrt(5) - 1) / 2;
    let a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    let fa = sse(Math.exp(a)).err, fb = sse(Math.exp(b)).err;
    for (let i = 0; i < 80; ++i) {
      if (fa < fb) {
        hi = b;
        b = a;
        fb = fa;
        a = hi - g * (hi - lo);
        fa = sse(Math.exp(a)).err;
      } else {
        lo = a;
        a = b;
        fa = fb;
        b = lo + g * (hi - lo);
        fb = sse(Math.exp(b)).err;
      }
    }
    const tau = Math.exp((lo + hi) / 2);
    const best = sse(tau);
    return {tau, y0 : best.y0, K : best.A / (100 - r0), rms : best.rms};
  }

  const reports = {step : null, bode : null, regulation : false};

  function showReport(id) {
    $(id).hidden = false;
    $('no-report').hidden = true;
  }

  function drawStep(y, r0) {
    const fit = fitStep(y, r0);
    const t = y.map((_, k) => k);
    const f =
        fit ? t.map((k) => (k < 1 ? null
                                  : fit.y0 +
                                        fit.K * (100 - r0) *
                                            (1 - Math.exp(-(k - 1) / fit.tau))))
            : t.map(() => null);
    reports.step = {samples : y, r0, fit, model : f};
    showReport('step');
    $('step-fit').textContent =
        fit ? `— fit K = ${fit.K.toFixed(3)} counts/%, τ = ${
                  fit.tau.toFixed(2)} ms, ` +
                  `y0 = ${fit.y0.toFixed(1)}, rms ${fit.rms.toFixed(2)} counts`
            : '';
    fillTable($('step-table'),
              [ 'time (ms)', 'speed (counts)', 'first-order fit (counts)' ],
              t.map((k) => [k, y[k], f[k] === null ? '' : f[k].toFixed(1)]));
    const data = [ t, y, f ];
    if (plots.step) {
      plots.step.setData(data);
      return;
    }
    makePlot('step', $('step-plot'), {
      scales : {x : {time : false}},
      axes : [ {label : 'time (ms)'}, {label : 'speed (counts)'} ],
      series : [
        {}, {
          label : 'measured',
          stroke : '#1565c0',
          width : 0,
          points : {show : true, size : 4, fill : '#1565c0'}
        },
        {label : 'first-order fit', stroke : '#c62828', width : 2}
      ],
    },
             data);
  }

  function drawBode(F, G, P) {
    reports.bode = {F, G, P};
    showReport('bode');
    fillTable($('bode-table'), [ 'frequency (Hz)', 'gain (dB)', 'phase (°)' ],
              F.map((f, i) => [f, G[i], P[i]]));
    const st = reports.step && reports.step.fit;
    const model = (fn) =>
        F.map((f) => (st ? fn(2 * Math.PI * f * st.tau / 1000) : null));
    const gm = model((wt) => 20 * Math.log10(st.K / Math.sqrt(1 + wt * wt)));
    const pm = model((wt) => -Math.atan(wt) * 180 / Math.PI);
    const logx = {x : {time : false, distr : 3}};
    const gdata = [ F, G, gm ], pdata = [ F, P, pm ];
    const measured = {
      stroke : '#1565c0',
      width : 2,
      points : {show : true, size : 6}
    };
    const fromStep = {
      label : 'first order from the step',
      stroke : '#9e9e9e',
      dash : [ 6, 4 ]
    };
    if (plots.gain) {
      plots.gain.setData(gdata);
      plots.phase.setData(pdata);
      return;
    }
    makePlot('gain', $('gain-plot'), {
      height : 200,
      scales : logx,
      axes : [ {label : 'frequency (Hz)'}, {label : 'gain (dB)'} ],
      series : [ {}, Object.assign({label : 'gain'}, measured), fromStep ],
    },
             gdata);
    makePlot('phase', $('phase-plot'), {
      height : 200,
      scales : logx,
      axes : [ {label : 'frequency (Hz)'}, {label : 'phase (°)'} ],
      series : [ {}, Object.assign({label : 'phase'}, measured), fromStep ],
    },
             pdata);
  }

  // Regulation: one trace line per millisecond, "duty, speed"; time counts
  // from the first line of this regulation.
  const REGUL_POINTS = 5000;
  const SET_POINT = 1500;
  // Around the set point the axis spans at least this, so that a count of
  // noise is a count, not the plot's height.
  const REGUL_MIN_HALF_SPAN = 50;
  const regul = {
    n : 0,
    count : 0,
    t : [],
    speed : [],
    duty : [],
    dirty : false,
    newPending : false
  };

  function drawRegulation() {
    if (!reports.regulation) {
      reports.regulation = true;
      showReport('regul');
    }
    const set = regul.t.map(() => SET_POINT);
    const data = [ regul.t, regul.speed, set, regul.duty ];
    if (regul.t.length) {
      const last = regul.t.length - 1;
      $('regul-summary').textContent =
          `regulation ${regul.count}: ${regul.t[last].toFixed(3)} s, speed ${
              regul.speed[last]} counts, duty ${regul.duty[last]} %`;
    }
    if (plots.regul) {
      plots.regul.setData(data);
      return;
    }
    makePlot('regul', $('regul-plot'), {
      scales : {
        x : {time : false},
        y : {
          range :
              (u, min, max) => [Math.min(min, SET_POINT - REGUL_MIN_HALF_SPAN),
                                Math.max(max, SET_POINT + REGUL_MIN_HALF_SPAN)]
        },
        duty : {range : [ 0, 100 ]}
      },
      axes : [
        {label : 'time in this regulation (s)'}, {label : 'speed (counts)'},
        {scale : 'duty', side : 1, label : 'duty (%)', grid : {show : false}}
      ],
      series : [
        {}, {label : 'speed', stroke : '#1565c0', width : 1},
        {label : 'set point', stroke : '#2e7d32', width : 2, dash : [ 8, 4 ]},
        {label : 'duty', stroke : '#ef6c00', width : 1, scale : 'duty'}
      ],
    },
             data);
  }

  // ------------------------------------------------------------ the terminal
  // Line ends as the bench's terminal takes them: LF CR, CR LF, LF or CR.
  const TERMINAL_LINES = 400;
  const LINES_KEPT = 4000;
  // Longer than any report line (a step report is some 1200 characters).
  const LINE_LIMIT = 8192;
  const TRACE_LINE = /^(\d{3}), (\d{4})$/;
  const term = {
    lines : [],
    current : '',
    lastEnd : '',
    dirty : false,
    bytes : 0,
    follow : true,
    paused : false,
    hideTrace : false,
    unseen : 0
  };
  let r0 = 40;
  const parsing = {F : null, Gain : null};

  const vector = (line, name) => {
    const m = line.match(new RegExp('^' + name + ' = \\[([^\\]]*)\\]'));
    if (!m)
      return null;
    const v = m[1].split(',').map((s) => Number(s.trim()));
    return v.every(Number.isFinite) ? v : null;
  };

  function traceLine(m) {
    if (regul.newPending || regul.t.length === 0) {
      regul.newPending = false;
      regul.n = 0;
      ++regul.count;
      regul.t.length = regul.speed.length = regul.duty.length = 0;
    }
    regul.t.push(regul.n++ / 1000);
    regul.duty.push(Number(m[1]));
    regul.speed.push(Number(m[2]));
    if (regul.t.length > REGUL_POINTS * 1.2) {
      const cut = regul.t.length - REGUL_POINTS;
      regul.t.splice(0, cut);
      regul.duty.splice(0, cut);
      regul.speed.splice(0, cut);
    }
    regul.dirty = true;
  }

  function lineDone(line) {
    term.lines.push(line);
    if (term.lines.length > LINES_KEPT * 1.25)
      term.lines.splice(0, term.lines.length - LINES_KEPT);
    if (!term.follow || term.paused)
      ++term.unseen;
    const trace = line.match(TRACE_LINE);
    if (trace) {
      traceLine(trace);
      return;
    }
    // Anything else between trace lines ends a regulation.
    regul.newPending = true;
    const heading = line.match(/^% Reponse indicielle de r = (\d+)%/);
    if (heading)
      r0 = Number(heading[1]);
    const v = vector(line, 'Vitesse');
    if (v) {
      drawStep(v, r0);
      return;
    }
    const F = vector(line, 'F');
    if (F) {
      parsing.F = F;
      parsing.Gain = null;
      return;
    }
    const G = vector(line, 'Gain');
    if (G) {
      parsing.Gain = G;
      return;
    }
    const P = vector(line, 'Phase');
    if (P && parsing.F && parsing.Gain && P.length === parsing.F.length &&
        parsing.Gain.length === P.length) {
      drawBode(parsing.F, parsing.Gain, P);
    }
  }

  function received(text) {
    term.bytes += text.length;
    for (const c of text) {
      if (c === '\n' || c === '\r') {
        if (term.lastEnd && term.lastEnd !== c) {
          term.lastEnd = '';
          continue;
        }
        lineDone(term.current);
        term.current = '';
        term.lastEnd = c;
      } else {
        term.current += c;
        term.lastEnd = '';
        // A stream with no line end (a wrong rate, a stuck link) is cut
        // into lines: the page keeps a bounded tail whatever arrives.
        if (term.current.length >= LINE_LIMIT) {
          lineDone(term.current);
          term.current = '';
        }
      }
    }
    term.dirty = true;
  }

  const termEl = $('terminal');
  const atBottom = () =>
      termEl.scrollTop + termEl.clientHeight >= termEl.scrollHeight - 4;

  // The text stays still under a reader who scrolled back or paused; it
  // follows again from the bottom.
  function drawTerminal(force = false) {
    const frozen = !force && (!term.follow || term.paused);
    $('term-bottom').hidden = !frozen || term.unseen === 0;
    $('term-bottom').textContent = `↓ ${term.unseen} new lines`;
    $('term-state').textContent =
        term.paused ? 'paused' : (term.follow ? '' : 'scrolled back: held');
    if (frozen)
      return;
    const shown = [];
    for (let i = term.lines.length - 1; i >= 0 && shown.length < TERMINAL_LINES;
         --i) {
      if (!term.hideTrace || !TRACE_LINE.test(term.lines[i]))
        shown.push(term.lines[i]);
    }
    shown.reverse();
    if (term.current &&
        !(term.hideTrace && /^\d{1,3}(, \d{0,4})?$/.test(term.current)))
      shown.push(term.current);
    termEl.textContent = shown.join('\n');
    termEl.scrollTop = termEl.scrollHeight;
    term.unseen = 0;
  }

  function followTerminal() {
    term.follow = true;
    term.paused = false;
    $('term-pause').setAttribute('aria-pressed', 'false');
    $('term-pause').textContent = 'Pause';
    term.dirty = true;
  }

  termEl.addEventListener('scroll', () => {
    const bottom = atBottom();
    if (bottom !== term.follow) {
      term.follow = bottom;
      term.dirty = true;
    }
  });
  $('term-bottom').addEventListener('click', followTerminal);
  $('term-pause').addEventListener('click', () => {
    if (term.paused) {
      followTerminal();
      return;
    }
    term.paused = true;
    $('term-pause').setAttribute('aria-pressed', 'true');
    $('term-pause').textContent = 'Resume';
    term.dirty = true;
  });
  // A change of filter is the reader's own: the view is drawn again.
  $('term-hide-trace').addEventListener('change', (ev) => {
    term.hideTrace = ev.target.checked;
    drawTerminal(true);
  });
  $('term-clear').addEventListener('click', () => {
    term.lines.length = 0;
    term.current = '';
    term.unseen = 0;
    termEl.textContent = '';
    followTerminal();
  });

  // ------------------------------------------------------------ logic view
  // A capture of the trace: each signal's edges, the serial, SPI and I2C
  // bytes decoded from them as a logic analyser does.
  const LOGIC_ROW = 16, LOGIC_LABEL = 130, LOGIC_AXIS = 18;
  const UART_BIT_NS = 1e9 / 230400;
  const logic = {
    capture : null,
    from : 0,
    to : 0,
    repeat : false,
    asked : false,
    drag : null
  };

  // Per signal: its name, its value before the window, and its changes.
  function buildCapture(m) {
    const sig = m.names.map(
        (name, i) => ({name, initial : m.initial[i], t : [], v : []}));
    let t = 0;
    for (let k = 0; k < m.id.length; ++k) {
      t += m.dt[k];
      const s = sig[m.id[k]];
      if (s) {
        s.t.push(t);
        s.v.push(m.v[k]);
      }
    }
    const shown = sig.filter((s) => s.name);
    const byName = {};
    for (const s of shown)
      byName[s.name.slice(s.name.indexOf('.') + 1)] = s;
    const c = {
      start : m.from,
      length : m.to - m.from,
      signals : shown,
      byName,
      bytes : {}
    };
    c.bytes.uart =
        [ 'PA2_TX', 'PA3_RX' ]
            .filter((n) => byName[n])
            .map((n) => ({name : n, bytes : decodeUart(byName[n], c.length)}));
    c.bytes.spi =
        byName.PA15_CS && byName.PB3_SCK && byName.PB5_MOSI
            ? decodeSpi(byName.PA15_CS, byName.PB3_SCK, byName.PB5_MOSI)
            : [];
    c.bytes.i2c = byName.PB6_SCL && byName.PB7_SDA
                      ? decodeI2c(byName.PB6_SCL, byName.PB7_SDA)
                      : [];
    return c;
  }

  // The level of a signal at time t (ns from the window's start).
  function levelAt(s, t) {
    let lo = 0, hi = s.t.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (s.t[mid] <= t)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo === 0 ? s.initial : s.v[lo - 1];
  }

  // 8N1, idle high, least significant bit first: a start bit at each
  // falling edge from idle, each bit sampled in its middle.
  function decodeUart(s, length) {
    const out = [];
    let after = -1;
    for (let k = 0; k < s.t.length; ++k) {
      const t0 = s.t[k];
      if (s.v[k] !== 0 || t0 < after || (k > 0 ? s.v[k - 1] : s.initial) !== 1)
        continue;
      if (t0 + 9.5 * UART_BIT_NS > length)
        break;
      let b = 0;
      for (let i = 0; i < 8; ++i)
        b |= levelAt(s, t0 + (1.5 + i) * UART_BIT_NS) << i;
      const ok = levelAt(s, t0 + 9.5 * UART_BIT_NS) === 1;
      out.push({t : t0, end : t0 + 10 * UART_BIT_NS, b, ok});
      after = t0 + 9.5 * UART_BIT_NS;
    }
    return out;
  }

  // SPI mode 0: while chip select is low, MOSI read at each rising clock
  // edge, most significant bit first.
  function decodeSpi(cs, sck, mosi) {
    const out = [];
    let b = 0, n = 0, start = 0;
    for (let k = 0; k < sck.t.length; ++k) {
      const t = sck.t[k];
      if (sck.v[k] !== 1 || levelAt(cs, t) !== 0)
        continue;
      if (n === 0)
        start = t;
      b = (b << 1) | levelAt(mosi, t);
      if (++n === 8) {
        out.push({t : start, end : t, b, ok : true});
        b = n = 0;
      }
    }
    return out;
  }

  // I2C: a START (SDA falling with SCL high) opens a frame, nine clocks
  // make a byte and its acknowledge, a STOP (SDA rising, SCL high) ends it.
  function decodeI2c(scl, sda) {
    const out = [];
    let inFrame = false, b = 0, n = 0, start = 0, first = false;
    const edges = [];
    for (let k = 0; k < scl.t.length; ++k)
      if (scl.v[k] === 1)
        edges.push([ scl.t[k], 'clk' ]);
    for (let k = 0; k < sda.t.length; ++k)
      edges.push([ sda.t[k], sda.v[k] ? 'up' : 'down' ]);
    edges.sort((x, y) => x[0] - y[0] || (x[1] === 'clk') - (y[1] === 'clk'));
    for (const [t, what] of edges) {
      if (what !== 'clk') {
        if (levelAt(scl, t) === 1) {
          if (what === 'down') {
            inFrame = true;
            first = true;
            b = n = 0;
          } else {
            inFrame = false;
          }
        }
        continue;
      }
      if (!inFrame)
        continue;
      if (n === 0)
        start = t;
      if (n < 8)
        b = (b << 1) | levelAt(sda, t);
      if (++n === 9) {
        out.push({
          t : start,
          end : t,
          b,
          ok : levelAt(sda, t) === 0,
          address : first
        });
        first = false;
        b = n = 0;
      }
    }
    return out;
  }

  const hex = (b) => b.toString(16).toUpperCase().padStart(2, '0');
  const shownChar = (b) => (b === 9              ? '\\t'
                            : b === 10           ? '\\n'
                            : b === 13           ? '\\r'
                            : b >= 32 && b < 127 ? String.fromCharCode(b)
                                                 : `\\x${hex(b)}`);

  function describeBytes(c) {
    const lines = [];
    const ms = (t) => ((c.start + t) / 1e6).toFixed(3);
    for (const u of c.bytes.uart) {
      if (!u.bytes.length)
        continue;
      lines.push(`${u.name}, serial 230400 8N1, ${u.bytes.length} bytes from ${
          ms(u.bytes[0].t)} ms:`);
      lines.push('  text: ' +
                 u.bytes.map((x) => (x.ok ? shownChar(x.b) : '�')).join(''));
      lines.push('  hex:  ' + u.bytes.map((x) => hex(x.b)).join(' '));
    }
    if (c.bytes.spi.length) {
      lines.push(`SPI1 to the LED expander, ${c.bytes.spi.length} bytes from ${
          ms(c.bytes.spi[0].t)} ms:`);
      lines.push('  ' +
                 c.bytes.spi.slice(0, 600).map((x) => hex(x.b)).join(' '));
    }
    if (c.bytes.i2c.length) {
      lines.push(`I2C1 to the display, ${c.bytes.i2c.length} bytes from ${
          ms(c.bytes.i2c[0]
                 .t)} ms (address bytes in brackets, * not acknowledged):`);
      lines.push('  ' +
                 c.bytes.i2c.slice(0, 600)
                     .map((x) => (x.address ? `[${hex(x.b)}]` : hex(x.b)) +
                                 (x.ok ? '' : '*'))
                     .join(' '));
    }
    return lines.length ? lines.join('\n') : 'no bytes in this window';
  }

  const logicCanvas = $('logic');
  function drawLogic() {
    const c = logic.capture;
    if (!c)
      return;
    const w = Math.max(300, Math.floor(logicCanvas.clientWidth));
    const h = LOGIC_AXIS + LOGIC_ROW * c.signals.length + 4;
    if (logicCanvas.width !== w)
      logicCanvas.width = w;
    if (logicCanvas.height !== h)
      logicCanvas.height = h;
    const g = logicCanvas.getContext('2d');
    g.fillStyle = '#0d1117';
    g.fillRect(0, 0, w, h);
    const span = logic.to - logic.from;
    const x = (t) =>
        LOGIC_LABEL + (t - logic.from) / span * (w - LOGIC_LABEL - 4);
    g.font = '11px "DejaVu Sans Mono", monospace';
    // The time axis, in ms of bench time.
    g.fillStyle = '#8b949e';
    g.strokeStyle = '#21262d';
    for (let i = 0; i <= 8; ++i) {
      const t = logic.from + span * i / 8;
      const px = x(t);
      g.beginPath();
      g.moveTo(px, LOGIC_AXIS - 4);
      g.lineTo(px, h);
      g.stroke();
      g.fillText(((c.start + t) / 1e6).toFixed(span < 2e5 ? 4 : 3), px + 2, 11);
    }
    const rowOf = {};
    c.signals.forEach((s, i) => {
      const top = LOGIC_AXIS + i * LOGIC_ROW;
      const short = s.name.slice(s.name.indexOf('.') + 1);
      rowOf[short] = top;
      g.fillStyle = '#c9d1d9';
      g.fillText(short, 4, top + 12);
      g.strokeStyle = s.name.startsWith('handlers') ? '#f0883e'
                      : s.name.startsWith('leds')   ? '#ff7b72'
                                                    : '#7ee787';
      g.beginPath();
      const yOf = (v) => top + (v ? 3 : LOGIC_ROW - 3);
      let level = levelAt(s, logic.from);
      g.moveTo(x(logic.from), yOf(level));
      for (let k = 0; k < s.t.length; ++k) {
        const t = s.t[k];
        if (t < logic.from)
          continue;
        if (t > logic.to)
          break;
        g.lineTo(x(t), yOf(level));
        level = s.v[k];
        g.lineTo(x(t), yOf(level));
      }
      g.lineTo(x(logic.to), yOf(level));
      g.stroke();
    });
    // Decoded bytes over their line, where there is room for them.
    const label = (row, list, text) => {
      if (row === undefined)
        return;
      for (const d of list) {
        if (d.end < logic.from || d.t > logic.to)
          continue;
        const x0 = x(d.t), x1 = x(d.end);
        if (x1 - x0 < 16)
          continue;
        g.fillStyle = 'rgba(56, 139, 253, 0.35)';
        g.fillRect(x0, row + 1, x1 - x0, LOGIC_ROW - 2);
        g.fillStyle = '#ffffff';
        g.fillText(text(d, x1 - x0), x0 + 2, row + 12, x1 - x0 - 3);
      }
    };
    for (const u of c.bytes.uart)
      label(rowOf[u.name], u.bytes,
            (d, room) => (room > 40 ? shownChar(d.b) + ' ' : '') + hex(d.b));
    label(rowOf.PB5_MOSI, c.bytes.spi, (d) => hex(d.b));
    label(rowOf.PB7_SDA, c.bytes.i2c, (d) => hex(d.b));
  }

  function showCapture(m) {
    logic.capture = buildCapture(m);
    logic.from = 0;
    logic.to = logic.capture.length;
    logic.asked = false;
    $('logic-whole').disabled = true;
    $('logic-decoded').textContent = describeBytes(logic.capture);
    $('logic-state').textContent =
        `${((m.to - m.from) / 1e6).toFixed(3)} ms from ${
            (m.from / 1e9).toFixed(6)} s, ${m.id.length} changes`;
    logicCanvas.setAttribute(
        'aria-label',
        `Logic view of ${logic.capture.signals.length} signals; ` +
            'the decoded bytes follow as text');
    drawLogic();
    if (logic.repeat)
      setTimeout(() => {
        if (logic.repeat)
          askCapture();
      }, 1000);
  }

  function askCapture() {
    const msg = {cmd : 'capture', ms : Number($('logic-ms').value)};
    if ($('logic-trigger').value)
      msg.trigger = $('logic-trigger').value;
    logic.asked = true;
    $('logic-state').textContent =
        msg.trigger ? `waiting for ${msg.trigger}…` : 'capturing…';
    send(msg);
  }
  $('logic-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    askCapture();
  });
  $('logic-run').addEventListener('click', () => {
    logic.repeat = !logic.repeat;
    $('logic-run').setAttribute('aria-pressed', String(logic.repeat));
    if (logic.repeat && !logic.asked)
      askCapture();
  });
  const logicTime = (ev) => {
    const r = logicCanvas.getBoundingClientRect();
    const f = (ev.clientX - r.left - LOGIC_LABEL) / (r.width - LOGIC_LABEL - 4);
    return logic.from + Math.min(1, Math.max(0, f)) * (logic.to - logic.from);
  };
  logicCanvas.addEventListener('mousedown', (ev) => {
    if (logic.capture)
      logic.drag = logicTime(ev);
  });
  logicCanvas.addEventListener('mouseup', (ev) => {
    if (logic.drag === null)
      return;
    const a = logic.drag, b = logicTime(ev);
    logic.drag = null;
    if (Math.abs(b - a) < (logic.to - logic.from) / 200)
      return;
    logic.from = Math.min(a, b);
    logic.to = Math.max(a, b);
    $('logic-whole').disabled = false;
    drawLogic();
  });
  const wholeWindow = () => {
    if (!logic.capture)
      return;
    logic.from = 0;
    logic.to = logic.capture.length;
    $('logic-whole').disabled = true;
    drawLogic();
  };
  logicCanvas.addEventListener('dblclick', wholeWindow);
  $('logic-whole').addEventListener('click', wholeWindow);
  if (resizer) {
    new ResizeObserver(() => drawLogic()).observe(logicCanvas);
  }

  // ------------------------------------------------------------ state
  const view = {
    status : null,
    panelLines : [ '', '', '', '' ],
    connected : false,
    connections : 0,
    boot : null
  };
  const stats = {
    frames : 0,
    messages : 0,
    bytes : 0,
    fps : 0,
    msgPerS : 0,
    kBPerS : 0,
    lastPressLatencyMs : null
  };
  let panelDirty = false, statusDirty = false, liveDirty = false;
  let panelDots = null, panelContrast = 0;

  // The bench powered up again: its time starts from 0.
  function clearLive() {
    live.t.length = live.speed.length = live.duty.length = 0;
    setLiveZoom(false);
    regul.newPending = true;
  }

  // A new connection: the bench sends its recent history again, from which
  // the page is rebuilt as on a fresh load.
  function resetStreams() {
    clearLive();
    term.lines.length = 0;
    term.current = '';
    term.lastEnd = '';
    term.bytes = 0;
    term.unseen = 0;
    term.dirty = true;
    regul.t.length = regul.speed.length = regul.duty.length = 0;
    regul.n = regul.count = 0;
    regul.newPending = false;
    parsing.F = parsing.Gain = null;
    r0 = 40;
    reports.step = reports.bode = null;
    reports.regulation = false;
    for (const id of ['step', 'bode', 'regul'])
      $(id).hidden = true;
    $('no-report').hidden = false;
    view.status = null;
    view.boot = null;
    // Dark and blank until the bench's own panel arrives, as on a load.
    panelDots = null;
    view.panelLines = [ '', '', '', '' ];
    panelDirty = true;
    logic.capture = null;
    logic.asked = false;
    $('logic-decoded').textContent = '';
    $('logic-state').textContent = 'no capture yet';
    logicCanvas.getContext('2d').clearRect(0, 0, logicCanvas.width,
                                           logicCanvas.height);
  }

  function applyStatus(s) {
    const prev = view.status;
    if (view.boot !== null && s.boot !== view.boot)
      clearLive();
    view.boot = s.boot;
    if (prev && prev.state !== 7 && s.state === 7)
      regul.newPending = true;
    view.status = s;
    statusDirty = true;
    if (s.press && s.press.latency_ms >= 0)
      stats.lastPressLatencyMs = s.press.latency_ms;
  }

  function applyFrame(msg) {
    if (msg.status)
      applyStatus(msg.status);
    if (msg.panel) {
      panelDots = decodeBase64(msg.panel.dots);
      panelContrast = msg.panel.contrast;
      view.panelLines = msg.panel.lines;
      panelDirty = true;
    }
    if (msg.samples) {
      const s = msg.samples;
      for (let i = 0; i < s.t.length; ++i) {
        live.t.push(s.t[i]);
        live.speed.push(s.speed[i]);
        live.duty.push(s.duty[i] * 100);
      }
      const from = live.t.length ? live.t[live.t.length - 1] - LIVE_SECONDS : 0;
      let cut = 0;
      while (cut < live.t.length && live.t[cut] < from)
        ++cut;
      if (cut) {
        live.t.splice(0, cut);
        live.speed.splice(0, cut);
        live.duty.splice(0, cut);
      }
      liveDirty = true;
    }
    if (msg.logic)
      showCapture(msg.logic);
    if (msg.serial_skipped)
      received(`\n[… ${msg.serial_skipped} bytes not shown …]\n`);
    if (msg.serial)
      received(msg.serial);
  }

  const DIRECTIONS = {'1' : 'run', '-1' : 'reverse', '0' : 'not driven'};
  const STATES = [
    'idle', 'step armed', 'step acquisition', 'step done', 'harmonic armed',
    'harmonic measurement', 'harmonic done', 'regulation', 'regulation stopped'
  ];
  const stateName = (n) => `${n} · ${STATES[n] || '?'}`;
  const factorText = (f) => (f === 'max' ? 'as fast as it goes' : '×' + f);

  function drawStatus() {
    const s = view.status;
    if (!s)
      return;
    $('state').textContent = stateName(s.state);
    $('mcu-state').textContent = 'etat = ' + stateName(s.state);
    $('mcu-core').textContent =
        s.core === 'image' ? 'the flashed image, emulated' : 'the host build';
    $('bench-time').textContent = s.t.toFixed(3);
    $('factor').textContent =
        (s.paused ? 'paused, ' : '') + factorText(s.factor);
    $('pause').setAttribute('aria-pressed', String(s.paused));
    $('pause').textContent = s.paused ? 'Resume' : 'Pause';
    for (const b of document.querySelectorAll('button.factor')) {
      const f = b.dataset.factor === 'max' ? 'max' : Number(b.dataset.factor);
      b.setAttribute('aria-pressed', String(f === s.factor));
    }
    $('bounce').checked = s.bounce > 0;
    $('duty').textContent = (s.duty * 100).toFixed(1);
    $('speed').textContent = s.speed.toFixed(0);
    $('dir').textContent = DIRECTIONS[String(s.dir)] || '?';
    $('motor-dir').textContent = s.dir > 0 ? '⟳' : (s.dir < 0 ? '⟲' : '');
    $('motor').setAttribute('aria-label',
                            `The motor: ${s.speed.toFixed(0)} counts, ${
                                DIRECTIONS[String(s.dir)] || '?'}`);
    const leds = document.querySelectorAll('.led');
    const lit = [];
    leds.forEach((el, i) => {
      const on = ((s.leds >> i) & 1) === 1;
      el.classList.toggle('lit', on);
      if (on)
        lit.push(i);
    });
    $('leds').setAttribute('aria-label',
                           'LED bar: ' + (lit.length
                                              ? 'LED ' + lit.join(', ') + ' lit'
                                              : 'all dark'));
    drawSetup(s);
    if (!s.running)
      setStale('the bench has stopped: ' + s.end);
  }

  // The set-up form shows the bench's, unless someone is editing it.
  const setupForm = $('setup-form');
  let setupEdited = false;
  setupForm.addEventListener('input', () => { setupEdited = true; });
  function drawSetup(s) {
    $('setup-notice').textContent = s.notice || '';
    if (setupEdited || setupForm.contains(document.activeElement))
      return;
    $('setup-motor').value = s.motor;
    $('setup-noise').value = s.noise;
    $('setup-seed').value = s.seed;
    $('setup-faults').value = (s.faults || []).join(', ');
    $('setup-core').value = s.core;
  }
  setupForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const msg = {
      cmd : 'power',
      motor : $('setup-motor').value.trim(),
      faults : $('setup-faults').value.split(/[\s,]+/).filter((f) => f),
      core : $('setup-core').value
    };
    const noise = Number($('setup-noise').value);
    const seed = Number($('setup-seed').value);
    if ($('setup-noise').value !== '' && Number.isFinite(noise))
      msg.noise = noise;
    if ($('setup-seed').value !== '' && Number.isInteger(seed) && seed >= 0)
      msg.seed = seed;
    setupEdited = false;
    send(msg);
  });
  $('power-cycle').addEventListener('click', () => send({cmd : 'power'}));

  // The motor's rotor turns at a speed a person can follow: two turns a
  // second at full speed, in the direction it is driven.
  let rotorAngle = 0, lastDraw = 0;
  function drawRotor(now) {
    const s = view.status;
    const dt = lastDraw ? Math.min(0.1, (now - lastDraw) / 1000) : 0;
    lastDraw = now;
    if (!s || !view.connected || s.paused)
      return;
    rotorAngle = (rotorAngle + 360 * 2 * (s.speed / 3000) * dt) % 360;
    $('rotor').setAttribute('transform', `rotate(${rotorAngle.toFixed(1)})`);
  }

  // Everything that arrived is drawn once per display frame.
  function draw(now) {
    let drew = false;
    if (statusDirty) {
      drawStatus();
      statusDirty = false;
      drew = true;
    }
    if (panelDirty) {
      drawPanel(panelDots, panelContrast);
      // Only the panel's text is announced, and only when it changes.
      const text = view.panelLines.join('\n');
      if ($('panel-text').textContent !== text)
        $('panel-text').textContent = text;
      panelDirty = false;
      drew = true;
    }
    if (liveDirty && livePlot) {
      livePlot.setData([ live.t, live.speed, live.duty ], !live.zoomed);
      liveDirty = false;
      drew = true;
    }
    if (regul.dirty) {
      drawRegulation();
      regul.dirty = false;
      drew = true;
    }
    if (term.dirty) {
      drawTerminal();
      term.dirty = false;
      drew = true;
    }
    drawRotor(now);
    if (drew)
      ++stats.frames;
    requestAnimationFrame(draw);
  }
  requestAnimationFrame(draw);

  setInterval(() => {
    stats.fps = stats.frames;
    stats.msgPerS = stats.messages;
    stats.kBPerS = stats.bytes / 1000;
    stats.frames = 0;
    stats.messages = 0;
    stats.bytes = 0;
    $('stats').textContent =
        `page ${stats.fps} frames/s · WebSocket ` +
        `${stats.msgPerS} messages/s, ${stats.kBPerS.toFixed(1)} kB/s` +
        (stats.lastPressLatencyMs !== null
             ? ` · last press reached the bench in ${
                   stats.lastPressLatencyMs.toFixed(1)} ms`
             : '');
  }, 1000);

  // ------------------------------------------------------------ the link
  let socket = null;
  let pressId = 0;
  let retries = 0;
  let staleReason = '';

  const controls = () => document.querySelectorAll(
      '.bp, button.factor, #pause, #quit, #bounce, #setup-form button');

  function setLive() {
    view.connected = true;
    document.body.classList.remove('stale');
    for (const el of controls())
      el.disabled = false;
    $('link').textContent = 'connected';
    $('link').classList.remove('down');
  }

  // What is shown no longer moves: greyed, its controls off.
  function setStale(reason) {
    view.connected = false;
    staleReason = reason;
    document.body.classList.add('stale');
    for (const el of controls())
      el.disabled = true;
    $('link').textContent = reason;
    $('link').classList.add('down');
  }

  function send(obj) {
    if (socket && socket.readyState === WebSocket.OPEN)
      socket.send(JSON.stringify(obj));
  }

  function press(button) {
    if (!view.connected)
      return;
    send({
      cmd : 'press',
      button,
      id : ++pressId,
      sent_at : performance.timeOrigin + performance.now()
    });
    const el = document.querySelector(`.bp[data-button="${button}"]`);
    el.classList.add('down');
    setTimeout(() => el.classList.remove('down'), 150);
  }

  // Tries again after 0.25 s, doubling up to 4 s, until a bench answers.
  function retry() {
    const delay = Math.min(4000, 250 * 2 ** retries);
    ++retries;
    $('link').textContent = `${staleReason || 'no bench'} · trying again in ${
        (delay / 1000).toFixed(delay < 1000 ? 2 : 0)} s`;
    setTimeout(connect, delay);
  }

  function connect() {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    socket = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      retries = 0;
      ++view.connections;
      resetStreams();
      setLive();
      if (logic.repeat)
        askCapture();
    };
    ws.onmessage = (ev) => {
      ++stats.messages;
      stats.bytes += ev.data.length;
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (msg.type === 'frame')
        applyFrame(msg);
    };
    ws.onclose = () => {
      if (socket !== ws)
        return;
      if (opened || view.connected) {
        const s = view.status;
        setStale(s && !s.running ? 'the bench has stopped: ' + s.end
                                 : 'the bench stopped answering');
      }
      retry();
    };
  }

  // ------------------------------------------------------------ input
  for (const b of document.querySelectorAll('.bp')) {
    // Touch and mouse press at once; a keyboard presses with Enter or Space
    // on the focused button (a click with no pointer).
    b.addEventListener('pointerdown', (ev) => {
      if (ev.button === 0) {
        ev.preventDefault();
        press(b.dataset.button);
      }
    });
    b.addEventListener('click', (ev) => {
      if (ev.detail === 0)
        press(b.dataset.button);
    });
  }
  for (const b of document.querySelectorAll('button.factor')) {
    b.addEventListener(
        'click',
        () => send({
          cmd : 'speed',
          factor : b.dataset.factor === 'max' ? 'max' : Number(b.dataset.factor)
        }));
  }
  const togglePause = () =>
      send({cmd : view.status && view.status.paused ? 'resume' : 'pause'});
  $('pause').addEventListener('click', togglePause);
  $('bounce').addEventListener(
      'change',
      (ev) => send({cmd : 'bounce', edges : ev.target.checked ? 3 : 0}));
  $('quit').addEventListener('click', () => {
    if (confirm('Stop the bench for every page watching it?'))
      send({cmd : 'quit'});
  });

  // ------------------------------------------------------------ export
  const exporters = {
    step : () => {
      const s = reports.step;
      return s &&
             csvBlob(
                 'time_ms,speed_counts,fit_counts',
                 s.samples.map(
                     (y, k) => [k, y,
                                s.model[k] === null ? ''
                                                    : s.model[k].toFixed(3)]));
    },
    bode : () => {
      const b = reports.bode;
      return b && csvBlob('frequency_hz,gain_db,phase_deg',
                          b.F.map((f, i) => [f, b.G[i], b.P[i]]));
    },
    regul : () =>
        regul.t.length &&
        csvBlob('time_s,duty_percent,speed_counts',
                regul.t.map(
                    (t, i) => [t.toFixed(3), regul.duty[i], regul.speed[i]])),
  };
  for (const b of document.querySelectorAll('button.csv')) {
    b.addEventListener('click', () => {
      const blob = exporters[b.dataset.report]();
      if (blob)
        saveBlob(blob, `veltrano-${b.dataset.report}.csv`);
    });
  }
  for (const b of document.querySelectorAll('button.png'))
    b.addEventListener('click', () => savePlot(b.dataset.plot));

  const KEYS = {
    u : 'up',
    ArrowUp : 'up',
    d : 'down',
    ArrowDown : 'down',
    r : 'regul',
    ArrowRight : 'regul'
  };
  document.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey || ev.altKey || ev.metaKey || ev.repeat)
      return;
    if (ev.target instanceof HTMLInputElement)
      return;
    const key = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
    if (KEYS[key]) {
      ev.preventDefault();
      press(KEYS[key]);
    } else if (key === 'b')
      $('bounce').click();
    else if (key === ' ' && !(ev.target instanceof HTMLButtonElement)) {
      ev.preventDefault();
      togglePause();
    }
  });

  window
      .veltrano = {view, stats, reports, term, regul, live, plots, logic, send};
  connect();
})();
