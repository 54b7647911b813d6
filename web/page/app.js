// The bench's page: one WebSocket to the bench, drawn at the display's rate
// with whatever arrived since the last drawing.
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
        const on = (dots[(y * COLS + x) >> 3] >> (7 - (x & 7))) & 1;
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

  // ------------------------------------------------------------ the plots
  const hasPlots = typeof uPlot === 'function';
  const plotWidth = (el) => Math.max(280, el.clientWidth || 480);

  function makePlot(el, opts, data) {
    if (!hasPlots) {
      el.textContent =
          'The charting library is not installed (scripts/setup.sh).';
      return null;
    }
    return new uPlot(Object.assign({width : plotWidth(el), height : 220}, opts),
                     data, el);
  }

  const LIVE_SECONDS = 10;
  const live = {t : [], speed : [], duty : []};
  const livePlot = makePlot($('live-plot'), {
    scales : {x : {time : false}, duty : {range : [ 0, 100 ]}},
    axes : [
      {label : 'bench time (s)'}, {label : 'speed (counts)'},
      {scale : 'duty', side : 1, label : 'duty (%)', grid : {show : false}}
    ],
    series : [
      {}, {label : 'speed', stroke : '#1565c0', width : 1.5},
      {label : 'duty', stroke : '#ef6c00', width : 1.5, scale : 'duty'}
    ],
  },
                            [ [], [], [] ]);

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
  let stepPlot = null, gainPlot = null, phasePlot = null, regulPlot = null;

  function showReport(id) {
    $(id).hidden = false;
    $('no-report').hidden = true;
  }

  function drawStep(y, r0) {
    const fit = fitStep(y, r0);
    reports.step = {samples : y, r0, fit};
    showReport('step');
    const t = y.map((_, k) => k);
    const f =
        fit ? t.map((k) => (k < 1 ? null
                                  : fit.y0 +
                                        fit.K * (100 - r0) *
                                            (1 - Math.exp(-(k - 1) / fit.tau))))
            : t.map(() => null);
    $('step-fit').textContent =
        fit ? `— fit K = ${fit.K.toFixed(3)} counts/%, τ = ${
                  fit.tau.toFixed(2)} ms, ` +
                  `y0 = ${fit.y0.toFixed(1)}, rms ${fit.rms.toFixed(2)} counts`
            : '';
    const data = [ t, y, f ];
    if (stepPlot) {
      stepPlot.setData(data);
      return;
    }
    stepPlot = makePlot($('step-plot'), {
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
    if (gainPlot) {
      gainPlot.setData(gdata);
      phasePlot.setData(pdata);
      return;
    }
    gainPlot = makePlot($('gain-plot'), {
      height : 200,
      scales : logx,
      axes : [ {label : 'frequency (Hz)'}, {label : 'gain (dB)'} ],
      series : [ {}, Object.assign({label : 'gain'}, measured), fromStep ],
    },
                        gdata);
    phasePlot = makePlot($('phase-plot'), {
      height : 200,
      scales : logx,
      axes : [ {label : 'frequency (Hz)'}, {label : 'phase (°)'} ],
      series : [ {}, Object.assign({label : 'phase'}, measured), fromStep ],
    },
                         pdata);
  }

  // Regulation: one trace line per millisecond, "duty, speed".
  const REGUL_POINTS = 5000;
  const SET_POINT = 1500;
  const regul = {n : 0, t : [], speed : [], duty : [], dirty : false};

  function drawRegulation() {
    if (!reports.regulation) {
      reports.regulation = true;
      showReport('regul');
    }
    const set = regul.t.map(() => SET_POINT);
    const data = [ regul.t, regul.speed, set, regul.duty ];
    if (regulPlot) {
      regulPlot.setData(data);
      return;
    }
    regulPlot = makePlot($('regul-plot'), {
      scales : {x : {time : false}, duty : {range : [ 0, 100 ]}},
      axes : [
        {label : 'time in the regulation (s)'}, {label : 'speed (counts)'},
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
  // Longer than any report line (a step report is some 1200 characters).
  const LINE_LIMIT = 8192;
  const term =
      {lines : [], current : '', lastEnd : '', dirty : false, bytes : 0};
  let r0 = 40;
  const parsing = {F : null, Gain : null};

  const vector = (line, name) => {
    const m = line.match(new RegExp('^' + name + ' = \\[([^\\]]*)\\]'));
    if (!m)
      return null;
    const v = m[1].split(',').map((s) => Number(s.trim()));
    return v.every(Number.isFinite) ? v : null;
  };

  function lineDone(line) {
    term.lines.push(line);
    if (term.lines.length > TERMINAL_LINES * 2)
      term.lines.splice(0, term.lines.length - TERMINAL_LINES);
    const trace = line.match(/^(\d{3}), (\d{4})$/);
    if (trace) {
      regul.t.push(regul.n++ / 1000);
      regul.duty.push(Number(trace[1]));
      regul.speed.push(Number(trace[2]));
      if (regul.t.length > REGUL_POINTS * 1.2) {
        const cut = regul.t.length - REGUL_POINTS;
        regul.t.splice(0, cut);
        regul.duty.splice(0, cut);
        regul.speed.splice(0, cut);
      }
      regul.dirty = true;
      return;
    }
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

  // ------------------------------------------------------------ state
  const view = {
    status : null,
    panelLines : [ '', '', '', '' ],
    connected : false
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

  function applyStatus(s) {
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
    if (msg.serial_skipped)
      received(`\n[… ${msg.serial_skipped} bytes not shown …]\n`);
    if (msg.serial)
      received(msg.serial);
  }

  const DIRECTIONS = {'1' : 'run', '-1' : 'reverse', '0' : 'not driven'};

  function drawStatus() {
    const s = view.status;
    if (!s)
      return;
    $('state').textContent = s.state;
    $('bench-time').textContent = s.t.toFixed(3);
    $('factor').textContent = (s.paused ? 'paused, ' : '') + '×' + s.factor;
    $('pause').setAttribute('aria-pressed', String(s.paused));
    $('pause').textContent = s.paused ? 'Resume' : 'Pause';
    for (const b of document.querySelectorAll('button.factor')) {
      b.setAttribute('aria-pressed',
                     String(Number(b.dataset.factor) === s.factor));
    }
    $('bounce').checked = s.bounce > 0;
    $('duty').textContent = (s.duty * 100).toFixed(1);
    $('speed').textContent = s.speed.toFixed(0);
    $('dir').textContent = DIRECTIONS[String(s.dir)] || '?';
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
    if (!s.running)
      setLink(false, 'the bench has stopped: ' + s.end);
  }

  function drawTerminal() {
    const el = $('terminal');
    const atBottom = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
    const shown = term.lines.slice(-TERMINAL_LINES);
    if (term.current)
      shown.push(term.current);
    el.textContent = shown.join('\n');
    if (atBottom)
      el.scrollTop = el.scrollHeight;
  }

  // Everything that arrived is drawn once per display frame.
  function draw() {
    let drew = false;
    if (statusDirty) {
      drawStatus();
      statusDirty = false;
      drew = true;
    }
    if (panelDirty) {
      drawPanel(panelDots, panelContrast);
      const text = view.panelLines.join('\n');
      if ($('panel-text').textContent !== text)
        $('panel-text').textContent = text;
      panelDirty = false;
      drew = true;
    }
    if (liveDirty && livePlot) {
      livePlot.setData([ live.t, live.speed, live.duty ]);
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

  function setLink(up, text) {
    view.connected = up;
    $('link').textContent = text;
    $('link').classList.toggle('down', !up);
  }

  function send(obj) {
    if (socket && socket.readyState === WebSocket.OPEN)
      socket.send(JSON.stringify(obj));
  }

  function press(button) {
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

  function connect() {
    socket = new WebSocket(`ws://${location.host}/ws`);
    socket.onopen = () => setLink(true, 'connected');
    socket.onmessage = (ev) => {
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
    socket.onclose = () => {
      if (!view.status || view.status.running)
        setLink(false, 'disconnected');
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
        () => send({cmd : 'speed', factor : Number(b.dataset.factor)}));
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

  window.veltrano = {view, stats, reports, term, send};
  connect();
})();
