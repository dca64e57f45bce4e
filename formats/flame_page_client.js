'use strict';
// Flame graph renderer of the page: plain DOM and SVG, no libraries. The
// root is on top and callees below; a click on a frame zooms into it, a
// click on a caller above zooms out. In the whole-run view the grey right
// part of each frame is the share of its samples that no span was active
// for. Nodes come parent first, so every walk over them is a loop in id
// order (or back), whatever the depth of the stacks.
(function () {
  const SVG = 'http://www.w3.org/2000/svg';
  const ROW = 16;
  const MIN_WIDTH = 0.5;
  // Rows drawn below the frame in focus; deeper ones are reached by zooming.
  const MAX_ROWS = 400;
  // Callers drawn above the frame in focus: the first and the last few.
  const MAX_CALLERS = 6;
  const data = JSON.parse(document.getElementById('profile-data').textContent);
  const parent = data.nodes.parent;
  const frameOf = data.nodes.frame;
  const nodeCount = parent.length;
  const names = data.frames.name;

  // Children of every node, heaviest first once a view is known.
  const childStart = new Int32Array(nodeCount + 1);
  for (let i = 1; i < nodeCount; i++) childStart[parent[i] + 1]++;
  for (let i = 0; i < nodeCount; i++) childStart[i + 1] += childStart[i];
  const children = new Int32Array(Math.max(0, nodeCount - 1));
  {
    const fill = childStart.slice(0, nodeCount);
    for (let i = 1; i < nodeCount; i++) children[fill[parent[i]]++] = i;
  }

  function totalsOf(pairLists) {
    const total = new Float64Array(nodeCount);
    for (const pairs of pairLists) for (let i = 0; i < pairs.length; i += 2) total[pairs[i]] += pairs[i + 1];
    for (let i = nodeCount - 1; i > 0; i--) total[parent[i]] += total[i];
    return total;
  }

  const unattributed = totalsOf([data.unattributed]);
  const wholeRun = totalsOf([data.unattributed, ...data.traces.map((t) => t.leaves)]);
  const all = wholeRun[0] || 0;
  const traceIndex = new Map(data.traces.map((t, i) => [t.id, i]));
  const bySamples = (a, b) => data.traces[b].samples - data.traces[a].samples || a - b;
  const topTraces = data.traces.map((_, i) => i).sort(bySamples);
  const listed = data.groups.slice(0, data.listedGroups);
  const others = data.groups.slice(data.listedGroups);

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
    const f = frameOf[node];
    const file = data.files[data.frames.file[f]];
    return file && file !== 'unknown' ? ` ${file}:${data.frames.line[f]}` : '';
  }

  function nameOf(node) {
    return node === 0 ? 'all' : names[frameOf[node]];
  }

  function svgEl(name, attrs, text) {
    const e = document.createElementNS(SVG, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function htmlEl(name, className, text) {
    const e = document.createElement(name);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The views: whole run, unattributed, one per group, "other", one per trace.
  function viewOf(id) {
    if (id === 'unattributed') return { id, title: 'Unattributed samples', pairs: [data.unattributed] };
    if (id === 'other' && others.length) {
      const traces = others.flatMap((g) => g.traces).sort(bySamples);
      return { id, title: `Other (${others.length} groups)`, pairs: traces.map((t) => data.traces[t].leaves), traces };
    }
    if (id.startsWith('group-')) {
      const g = data.groups[Number(id.slice(6))];
      if (g) return { id, title: g.label, pairs: g.traces.map((t) => data.traces[t].leaves), traces: g.traces, group: g };
    }
    if (id.startsWith('trace-')) {
      const t = traceIndex.get(id.slice(6).toLowerCase());
      if (t !== undefined) {
        const trace = data.traces[t];
        return { id: `trace-${trace.id}`, title: `Trace ${trace.id}`, pairs: [trace.leaves], trace, group: data.groups[trace.group] };
      }
    }
    return { id: 'all', title: 'Whole run', pairs: null };
  }

  let view = null;
  let total = wholeRun;
  let focus = 0;
  let matchFrame = null;

  function matchSet(query) {
    if (!query) return null;
    const q = query.toLowerCase();
    const set = new Uint8Array(names.length);
    let any = false;
    for (let f = 0; f < names.length; f++) {
      if (String(names[f]).toLowerCase().includes(q)) {
        set[f] = 1;
        any = true;
      }
    }
    return { set, any };
  }

  // Samples of the view with a matching frame anywhere in their stack.
  function matchedSamples() {
    if (matchFrame === null) return 0;
    const covered = new Uint8Array(nodeCount);
    let sum = 0;
    for (let i = 1; i < nodeCount; i++) {
      if (covered[parent[i]]) covered[i] = 1;
      else if (matchFrame.set[frameOf[i]] && total[i] > 0) {
        covered[i] = 1;
        sum += total[i];
      }
    }
    return sum;
  }

  function showMatches() {
    const out = document.getElementById('matches');
    if (matchFrame === null) out.textContent = '';
    else out.textContent = `${percent(matchedSamples(), total[0])} of samples match`;
  }

  function frame(svg, node, x, y, w) {
    const name = nameOf(node);
    const g = svgEl('g', { class: 'frame-group', 'data-name': name, 'data-node': node });
    const cls = node !== 0 && matchFrame !== null && matchFrame.set[frameOf[node]] ? 'frame match' : 'frame';
    g.appendChild(svgEl('rect', { class: cls, x, y, width: w, height: ROW - 1, fill: node === 0 ? '#d9d9d9' : colour(name) }));
    const grey = view.id === 'all' ? unattributed[node] : 0;
    if (grey > 0) {
      const uw = (w * grey) / total[node];
      g.appendChild(svgEl('rect', { class: 'unattributed', x: x + w - uw, y, width: uw, height: ROW - 1, fill: '#9aa0a6', 'fill-opacity': 0.85 }));
    }
    // A nested svg clips the label to its frame and keeps the full name in the page.
    if (w > 14) {
      const clip = svgEl('svg', { x: x + 3, y, width: Math.max(0, w - 6), height: ROW - 1 });
      clip.appendChild(svgEl('text', { x: 0, y: ROW - 4 }, name));
      g.appendChild(clip);
    }
    const tip = `${name}${node === 0 ? '' : where(node)}: ${total[node]} samples (${percent(total[node], total[0])} of the view, ${percent(total[node], all)} of the run)` +
      (grey > 0 ? `, ${grey} unattributed (${percent(grey, total[node])})` : '');
    g.appendChild(svgEl('title', {}, tip));
    g.addEventListener('mouseenter', () => {
      document.getElementById('detail').textContent = tip;
    });
    g.addEventListener('click', () => {
      focus = node;
      draw();
    });
    svg.appendChild(g);
  }

  function draw() {
    const graph = document.getElementById('graph');
    graph.textContent = '';
    const width = Math.max(400, graph.clientWidth || document.documentElement.clientWidth - 440);
    if (total[focus] === 0) focus = 0;
    // Callers of the focused frame on top, at full width.
    const chain = [];
    for (let n = parent[focus]; n >= 0; n = parent[n]) chain.push(n);
    chain.reverse();
    const callers = chain.length > MAX_CALLERS ? [...chain.slice(0, 1), ...chain.slice(chain.length - (MAX_CALLERS - 1))] : chain;
    // Frames below the focus wide enough to see, row by row.
    const placed = [];
    let rows = 0;
    const stack = [[focus, 0, width, 0]];
    while (stack.length) {
      const [node, x, w, depth] = stack.pop();
      placed.push(node, x, w, depth);
      if (depth + 1 > rows) rows = depth + 1;
      if (depth + 1 >= MAX_ROWS) continue;
      const kids = [];
      for (let c = childStart[node]; c < childStart[node + 1]; c++) if (total[children[c]] > 0) kids.push(children[c]);
      kids.sort((a, b) => total[b] - total[a]);
      let cx = x;
      for (const c of kids) {
        const cw = (w * total[c]) / total[node];
        if (cw >= MIN_WIDTH) stack.push([c, cx, cw, depth + 1]);
        cx += cw;
      }
    }
    const top = callers.length * ROW;
    const height = top + rows * ROW;
    const svg = svgEl('svg', { width, height, viewBox: `0 0 ${width} ${height}` });
    callers.forEach((node, i) => frame(svg, node, 0, i * ROW, width));
    for (let i = 0; i < placed.length; i += 4) frame(svg, placed[i], placed[i + 1], top + placed[i + 3] * ROW, placed[i + 2]);
    graph.appendChild(svg);
    const hidden = chain.length - callers.length;
    legend(hidden, rows >= MAX_ROWS);
  }

  function legend(hiddenCallers, cut) {
    const el = document.getElementById('legend');
    el.textContent = '';
    if (view.id === 'all') {
      el.append('Coloured: samples inside a span;');
      el.append(htmlEl('span', 'swatch'));
      el.append(`grey: unattributed, ${unattributed[0]} of ${all} samples (${percent(unattributed[0], all)}).`);
    } else {
      const spans = view.trace ? view.trace.spans : [];
      el.append(`${view.title}: ${total[0]} samples (${percent(total[0], all)} of the run)` + (spans.length ? `, spans ${spans.slice(0, 8).join(', ')}${spans.length > 8 ? ` and ${spans.length - 8} more` : ''}` : ''));
    }
    if (hiddenCallers > 0) el.append(` ${hiddenCallers} callers not drawn above the first.`);
    if (cut) el.append(` Frames deeper than ${MAX_ROWS} rows: click one to zoom.`);
  }

  function row(table, id, cells, className) {
    const tr = htmlEl('tr', className ? `view ${className}` : 'view');
    tr.dataset.view = id;
    cells.forEach((text, i) => tr.appendChild(htmlEl('td', i > 0 ? 'num' : '', text)));
    tr.addEventListener('click', () => {
      location.hash = id;
    });
    table.appendChild(tr);
    return tr;
  }

  function head(table, cells) {
    const tr = htmlEl('tr');
    cells.forEach((text, i) => tr.appendChild(htmlEl('th', i > 0 ? 'num' : '', text)));
    table.appendChild(tr);
  }

  function sidebar() {
    const side = document.getElementById('side');
    side.textContent = '';
    side.appendChild(htmlEl('h2', '', 'Run'));
    const runs = htmlEl('table');
    runs.id = 'runs';
    head(runs, ['view', 'samples', 'share']);
    row(runs, 'all', ['Whole run', String(all), percent(all, all)]);
    if (unattributed[0] > 0) row(runs, 'unattributed', ['Unattributed samples', String(unattributed[0]), percent(unattributed[0], all)], 'unattributed');
    side.appendChild(runs);

    side.appendChild(htmlEl('h2', '', `Groups (${data.groups.length})`));
    const groups = htmlEl('table');
    groups.id = 'groups';
    head(groups, ['label', 'traces', 'samples', 'share']);
    listed.forEach((g, i) => row(groups, `group-${i}`, [g.label, String(g.traces.length), String(g.samples), percent(g.samples, all)], 'group'));
    if (others.length) {
      const samples = others.reduce((a, g) => a + g.samples, 0);
      const traces = others.reduce((a, g) => a + g.traces.length, 0);
      row(groups, 'other', [`Other (${others.length} groups)`, String(traces), String(samples), percent(samples, all)], 'other');
    }
    side.appendChild(groups);

    // The traces of the group in view (or of the trace's group), else of the run.
    const traces = view.traces || (view.group ? view.group.traces : view.id === 'all' ? topTraces : null);
    if (traces && traces.length) {
      const title = view.id === 'all' ? 'the run' : view.group && !view.traces ? view.group.label : view.title;
      side.appendChild(htmlEl('h2', '', `Traces of ${title} (${traces.length})`));
      const list = htmlEl('table');
      list.id = 'traces';
      head(list, ['trace id', 'spans', 'samples']);
      for (const t of traces.slice(0, data.listedGroups)) {
        const trace = data.traces[t];
        row(list, `trace-${trace.id}`, [trace.id, String(trace.spans.length), String(trace.samples)], 'trace');
      }
      side.appendChild(list);
      if (traces.length > data.listedGroups) side.appendChild(htmlEl('div', 'note', `${traces.length - data.listedGroups} more traces: open one as #trace-<id>.`));
    }
    for (const tr of side.querySelectorAll('tr.view')) tr.classList.toggle('current', tr.dataset.view === view.id);
  }

  function select(next) {
    view = next;
    total = next.pairs === null ? wholeRun : totalsOf(next.pairs);
    focus = 0;
    document.getElementById('detail').textContent = '';
    sidebar();
    showMatches();
    draw();
  }

  function fromHash() {
    select(viewOf(decodeURIComponent(location.hash.slice(1))));
  }

  document.getElementById('title').textContent = data.title;
  document.title = data.title;
  const periodMs = Number(data.periodNanos) / 1e6;
  document.getElementById('summary').textContent =
    `${all} samples` + (periodMs > 0 ? `, one every ${periodMs} ms` : '') +
    `, ${data.traces.length} traces in ${data.groups.length} groups. Click a row for its view, a frame to zoom.`;
  document.getElementById('search').addEventListener('input', (e) => {
    matchFrame = matchSet(e.target.value.trim());
    showMatches();
    draw();
  });
  window.addEventListener('hashchange', fromHash);
  window.addEventListener('resize', draw);
  fromHash();
  document.body.dataset.ready = 'true';
  if (typeof performance.mark === 'function') performance.mark('flame-ready');
})();
