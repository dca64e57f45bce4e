'use strict';
// Flame graph renderer of the page: plain DOM and SVG, no libraries. The
// root is on top and callees below; a click on a frame zooms into it, a
// click on the top bar zooms out. In the whole-run view the grey right part
// of each frame is the share of its samples that no span was active for.
(function () {
  const SVG = 'http://www.w3.org/2000/svg';
  const ROW = 18;
  const MIN_WIDTH = 0.5;
  const data = JSON.parse(document.getElementById('profile-data').textContent);
  const all = data.views[0].tree.v;
  let current = null;
  let focusPath = [];

  function hue(name) {
    let h = 0;
    for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) >>> 0;
    return h;
  }

  function colour(name) {
    const h = hue(name);
    return `hsl(${10 + (h % 45)}, ${70 + (h % 20)}%, ${58 + ((h >>> 8) % 14)}%)`;
  }

  function percent(n, of) {
    return of > 0 ? `${((100 * n) / of).toFixed(1)}%` : '0%';
  }

  function where(node) {
    return node.f && node.f !== 'unknown' ? ` ${node.f}:${node.l}` : '';
  }

  function el(name, attrs, text) {
    const e = document.createElementNS(SVG, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function depthOf(node) {
    let d = 0;
    for (const c of node.c) d = Math.max(d, depthOf(c));
    return d + 1;
  }

  function frame(svg, node, x, y, w, view, onClick) {
    const g = el('g', { class: 'frame-group', 'data-name': node.n });
    const rect = el('rect', { class: 'frame', x, y, width: w, height: ROW - 1, fill: node === view.tree ? '#d9d9d9' : colour(node.n) });
    g.appendChild(rect);
    if (view.id === 'all' && node.u > 0) {
      const uw = (w * node.u) / node.v;
      g.appendChild(el('rect', { class: 'unattributed', x: x + w - uw, y, width: uw, height: ROW - 1, fill: '#9aa0a6', 'fill-opacity': 0.85 }));
    }
    // A nested svg clips the label to its frame and keeps the full name in the page.
    const clip = el('svg', { x: x + 3, y, width: Math.max(0, w - 6), height: ROW - 1 });
    clip.appendChild(el('text', { x: 0, y: ROW - 5 }, node.n));
    g.appendChild(clip);
    const tip = `${node.n}${where(node)}: ${node.v} samples (${percent(node.v, all)} of the run)` +
      (node.u > 0 && view.id === 'all' ? `, ${node.u} unattributed (${percent(node.u, node.v)})` : '');
    g.appendChild(el('title', {}, tip));
    g.addEventListener('mouseenter', () => {
      document.getElementById('detail').textContent = tip;
    });
    g.addEventListener('click', onClick);
    svg.appendChild(g);
  }

  function draw() {
    const view = current;
    const graph = document.getElementById('graph');
    graph.textContent = '';
    const width = Math.max(600, document.documentElement.clientWidth - 40);
    const focus = focusPath.length ? focusPath[focusPath.length - 1] : view.tree;
    const rows = focusPath.length + depthOf(focus);
    const svg = el('svg', { width, height: rows * ROW, viewBox: `0 0 ${width} ${rows * ROW}` });
    // Ancestors of the focused frame stay on top at full width.
    let y = 0;
    const chain = [view.tree, ...focusPath.slice(0, -1)];
    if (focusPath.length) {
      chain.forEach((node, i) => {
        frame(svg, node, 0, y, width, view, () => {
          focusPath = focusPath.slice(0, i);
          draw();
        });
        y += ROW;
      });
    }
    const layout = (node, x, y, w, path) => {
      frame(svg, node, x, y, w, view, () => {
        if (node === view.tree) focusPath = [];
        else focusPath = path;
        draw();
      });
      let cx = x;
      for (const child of node.c) {
        const cw = (w * child.v) / node.v;
        if (cw >= MIN_WIDTH) layout(child, cx, y + ROW, cw, [...path, child]);
        cx += cw;
      }
    };
    layout(focus, 0, y, width, focusPath);
    graph.appendChild(svg);
  }

  function select(view) {
    current = view;
    focusPath = [];
    for (const tr of document.querySelectorAll('#views tr.view')) tr.classList.toggle('current', tr.dataset.view === view.id);
    const legend = document.getElementById('legend');
    legend.textContent = '';
    if (view.id === 'all') {
      const none = view.tree.u;
      legend.append('Coloured: samples inside a span; ');
      const swatch = document.createElement('span');
      swatch.style.background = '#9aa0a6';
      legend.append(swatch, `grey: unattributed, ${none} of ${view.tree.v} samples (${percent(none, view.tree.v)}).`);
    } else {
      legend.textContent = `${view.title}: ${view.tree.v} samples (${percent(view.tree.v, all)} of the run)` +
        (view.spans.length ? `, spans ${view.spans.join(', ')}` : '');
    }
    document.getElementById('detail').textContent = '';
    draw();
  }

  function table() {
    const t = document.getElementById('views');
    const head = document.createElement('tr');
    for (const h of ['view', 'trace id', 'samples', 'share']) {
      const th = document.createElement('th');
      th.textContent = h;
      head.appendChild(th);
    }
    t.appendChild(head);
    for (const view of data.views) {
      const tr = document.createElement('tr');
      tr.className = view.id === 'unattributed' ? 'view unattributed' : 'view';
      tr.dataset.view = view.id;
      const cells = [view.title, view.traceId || '', String(view.tree.v), percent(view.tree.v, all)];
      cells.forEach((text, i) => {
        const td = document.createElement('td');
        td.textContent = text;
        if (i >= 2) td.className = 'num';
        tr.appendChild(td);
      });
      tr.addEventListener('click', () => {
        location.hash = view.id;
      });
      t.appendChild(tr);
    }
  }

  function fromHash() {
    const id = decodeURIComponent(location.hash.slice(1));
    select(data.views.find((v) => v.id === id) || data.views[0]);
  }

  document.getElementById('title').textContent = data.title;
  document.title = data.title;
  const periodMs = Number(data.periodNanos) / 1e6;
  document.getElementById('summary').textContent =
    `${all} samples` + (periodMs > 0 ? `, one every ${periodMs} ms` : '') +
    `, ${data.views.filter((v) => v.traceId).length} traces. Click a row to see one trace, a frame to zoom.`;
  table();
  window.addEventListener('hashchange', fromHash);
  window.addEventListener('resize', draw);
  fromHash();
  document.body.dataset.ready = 'true';
})();
