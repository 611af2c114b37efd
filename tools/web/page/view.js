// The live view of kestro-client --web: a three.js scene fed by the
// WebSocket "kestro-view.1" (message layouts in tools/web/ViewMessages.h).
//
// Flow: the page holds at most one frame. It draws it at the next animation
// frame and then says "ready", and the server sends the newest frame it has.
// A hidden or paused page asks for nothing, so it costs nothing.
//
// window.kestroView exposes what the page shows, for tests and the benchmark.
'use strict';

(function () {
  const PROTOCOL = 'kestro-view.1';
  const FRAME_KIND = 1;
  const FRAME_LAYOUT = 1;
  const STALE_MS = 1500;

  const $ = (id) => document.getElementById(id);

  const view = {
    connected: false,
    streaming: false,  // frames arrive (false when the stream has stopped)
    paused: false,
    follow: false,
    upAxis: 'y',
    frame: null,        // number of the frame drawn last
    framesApplied: 0,
    description: null,
    names: [],          // rigid-body names of the description
    bodyCount: 0,       // rigid bodies in the frame drawn last
    labeledMarkers: 0,
    unlabeledMarkers: 0,
    selected: null,     // id of the highlighted rigid body
    status: null,
    timing: { frames: 0, totalMs: 0, maxMs: 0 },  // decode, update and render per drawn frame
  };
  window.kestroView = view;

  // ---- scene ----------------------------------------------------------
  const container = $('scene');
  const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(window.devicePixelRatio || 1);
  container.appendChild(renderer.domElement);
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(0x15181d);
  const camera = new THREE.PerspectiveCamera(50, 1, 0.01, 500);
  camera.position.set(2.6, 2.0, 3.2);
  const controls = new THREE.OrbitControls(camera, renderer.domElement);
  controls.target.set(0, 0.9, 0);
  controls.update();

  // The host's coordinates: a child of the scene, turned when the host's up
  // axis is Z (three.js draws Y up).
  const world = new THREE.Group();
  scene.add(world);
  scene.add(new THREE.GridHelper(10, 20, 0x4b5563, 0x2a3038));
  world.add(new THREE.AxesHelper(0.5));

  function resize() {
    const w = container.clientWidth || 1;
    const h = container.clientHeight || 1;
    renderer.setSize(w, h);
    camera.aspect = w / h;
    camera.updateProjectionMatrix();
  }
  window.addEventListener('resize', resize);
  resize();

  // A point cloud that grows as needed.
  function PointCloud(color, size) {
    this.capacity = 0;
    this.geometry = new THREE.BufferGeometry();
    this.object = new THREE.Points(this.geometry, new THREE.PointsMaterial({ color: color, size: size }));
    this.object.frustumCulled = false;
    world.add(this.object);
    this.reserve(64);
  }
  PointCloud.prototype.reserve = function (n) {
    if (n <= this.capacity) return;
    this.capacity = Math.max(n, this.capacity * 2);
    this.positions = new Float32Array(this.capacity * 3);
    this.attribute = new THREE.BufferAttribute(this.positions, 3);
    this.geometry.setAttribute('position', this.attribute);
  };
  PointCloud.prototype.show = function (n) {
    this.geometry.setDrawRange(0, n);
    this.attribute.needsUpdate = true;
  };

  const labeled = new PointCloud(0xf5c542, 0.05);
  const unlabeled = new PointCloud(0xe05d5d, 0.05);
  const joints = new PointCloud(0x7fd1ff, 0.04);

  function textSprite(text) {
    const canvas = document.createElement('canvas');
    canvas.width = 256;
    canvas.height = 64;
    const g = canvas.getContext('2d');
    g.font = '28px sans-serif';
    g.fillStyle = '#ffffff';
    g.textBaseline = 'middle';
    g.fillText(text, 4, 32);
    const sprite = new THREE.Sprite(new THREE.SpriteMaterial({
      map: new THREE.CanvasTexture(canvas), depthTest: false, transparent: true }));
    sprite.scale.set(0.64, 0.16, 1);
    sprite.center.set(0, 0);
    return sprite;
  }

  // Rigid bodies by id: an axis triad and a name label each.
  const bodies = new Map();
  function body(id) {
    let b = bodies.get(id);
    if (b) return b;
    const name = nameOf(id);
    b = { id: id, name: name, tracked: false, error: NaN, seen: false, received: [NaN, NaN, NaN],
          group: new THREE.Group(), axes: new THREE.AxesHelper(0.12), label: textSprite(name), item: null };
    b.group.add(b.axes);
    b.group.visible = false;
    b.label.visible = false;
    world.add(b.group);
    world.add(b.label);
    bodies.set(id, b);
    listBody(b);
    return b;
  }
  function nameOf(id) {
    const d = view.description;
    if (d) for (const rb of d.rigidBodies) if (rb.id === id) return rb.name;
    return '#' + id;
  }
  function clearBodies() {
    for (const b of bodies.values()) {
      world.remove(b.group);
      world.remove(b.label);
      b.label.material.map.dispose();
      b.label.material.dispose();
    }
    bodies.clear();
    $('bodies').textContent = '';
  }

  // Skeletons by id: bones as lines from each joint to its parent's.
  const skeletons = new Map();
  function skeleton(id, boneCount) {
    let s = skeletons.get(id);
    if (s && s.capacity >= boneCount) return s;
    if (s) world.remove(s.lines);
    const capacity = Math.max(boneCount, 1);
    const positions = new Float32Array(capacity * 6);
    const geometry = new THREE.BufferGeometry();
    const attribute = new THREE.BufferAttribute(positions, 3);
    geometry.setAttribute('position', attribute);
    const lines = new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color: 0x7fd1ff }));
    lines.frustumCulled = false;
    world.add(lines);
    s = { capacity: capacity, positions: positions, attribute: attribute, geometry: geometry, lines: lines,
          parents: skeletonParents(id) };
    skeletons.set(id, s);
    return s;
  }
  // Bone member id -> parent member id, from the description.
  function skeletonParents(id) {
    const parents = new Map();
    const d = view.description;
    if (d) for (const sk of d.skeletons) if (sk.id === id) for (const b of sk.bones) parents.set(b.id, b.parent);
    return parents;
  }
  function clearSkeletons() {
    for (const s of skeletons.values()) world.remove(s.lines);
    skeletons.clear();
  }

  // Force plates: the outline from the description, the force as an arrow
  // from the plate's centre (1 m per kN).
  const plates = new Map();
  function buildPlates() {
    for (const p of plates.values()) world.remove(p.object);
    plates.clear();
    const d = view.description;
    if (!d) return;
    for (const fp of d.forcePlates) {
      const object = new THREE.Group();
      const outline = new THREE.BufferGeometry();
      outline.setAttribute('position', new THREE.BufferAttribute(new Float32Array([].concat(...fp.corners)), 3));
      object.add(new THREE.LineLoop(outline, new THREE.LineBasicMaterial({ color: 0x9aa5b1 })));
      const centre = new THREE.Vector3();
      for (const c of fp.corners) centre.add(new THREE.Vector3(c[0], c[1], c[2]));
      centre.multiplyScalar(1 / Math.max(fp.corners.length, 1));
      const arrow = new THREE.ArrowHelper(new THREE.Vector3(0, 1, 0), centre, 0.1, 0x5fd35f);
      arrow.visible = false;
      object.add(arrow);
      world.add(object);
      plates.set(fp.id, { object: object, arrow: arrow,
        force: ['Fx', 'Fy', 'Fz'].map((n) => fp.channels.indexOf(n)) });
    }
  }

  // ---- panel ----------------------------------------------------------
  function listBody(b) {
    const li = document.createElement('li');
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = b.name;
    const error = document.createElement('span');
    error.className = 'error';
    li.appendChild(name);
    li.appendChild(error);
    li.addEventListener('click', () => select(view.selected === b.id ? null : b.id));
    b.item = { li: li, error: error };
    $('bodies').appendChild(li);
  }
  function select(id) {
    view.selected = id;
    for (const b of bodies.values()) {
      const on = b.id === id;
      b.item.li.classList.toggle('selected', on);
      b.axes.scale.setScalar(on ? 2.5 : 1);
    }
  }
  function refreshBodyList() {
    for (const b of bodies.values()) {
      b.item.li.classList.toggle('untracked', !b.tracked);
      b.item.error.textContent = b.tracked && isFinite(b.error) ? (b.error * 1000).toFixed(2) + ' mm' : 'not tracked';
    }
  }
  function text(id, value) {
    const e = $(id);
    if (e.textContent !== value) e.textContent = value;
  }
  function showBanner(message) {
    const b = $('banner');
    b.hidden = !message;
    if (message) text('banner', message);
  }

  $('pause').addEventListener('click', () => {
    view.paused = !view.paused;
    $('pause').textContent = view.paused ? 'Resume' : 'Pause';
    $('pause').classList.toggle('on', view.paused);
    if (!view.paused) askForFrame();
  });
  $('follow').addEventListener('click', () => {
    view.follow = !view.follow;
    $('follow').classList.toggle('on', view.follow);
  });
  $('up').addEventListener('click', () => {
    view.upAxis = view.upAxis === 'y' ? 'z' : 'y';
    world.rotation.x = view.upAxis === 'z' ? -Math.PI / 2 : 0;
    $('up').textContent = 'Up: ' + view.upAxis.toUpperCase();
  });
  $('command').addEventListener('submit', (e) => {
    e.preventDefault();
    const t = $('command-text').value.trim();
    if (t && socket && socket.readyState === WebSocket.OPEN) {
      socket.send('command ' + t);
      text('reply', 'sent: ' + t);
    }
  });

  // ---- messages -------------------------------------------------------
  function describe(d) {
    view.description = d;
    view.names = d.rigidBodies.map((rb) => rb.name);
    const h = d.host;
    text('host', h.present ? h.app + ' ' + h.appVersion + ' at ' + h.address : 'not answering');
    text('protocol', h.protocol);
    $('command').hidden = !d.commands;
    clearBodies();
    clearSkeletons();
    buildPlates();
    for (const rb of d.rigidBodies) body(rb.id);
    select(view.selected);
  }

  function ms(seconds) {
    return seconds === null || !isFinite(seconds) ? '-' : (seconds * 1000).toFixed(1) + ' ms';
  }
  function showStatus(s) {
    view.status = s;
    text('rate', s.rate === null ? '-' : s.rate.toFixed(1) + ' frames/s');
    text('lost', String(s.framesLost));
    text('latency', ms(s.latency));
    text('drops', String(s.kernelDrops));
  }

  const tmp = new THREE.Vector3();
  function applyFrame(buffer) {
    const v = new DataView(buffer);
    if (buffer.byteLength < 32 || v.getUint8(0) !== FRAME_KIND || v.getUint8(1) !== FRAME_LAYOUT) return false;
    let o = 4;
    const number = v.getInt32(o, true);
    o = 20;
    const counts = [];
    for (let i = 0; i < 5; ++i) counts.push(v.getUint16(o + 2 * i, true));
    const [nBodies, nLabeled, nUnlabeled, nSkeletons, nPlates] = counts;
    o = 32;
    for (const b of bodies.values()) b.seen = false;
    for (let i = 0; i < nBodies; ++i, o += 40) {
      const b = body(v.getInt32(o, true));
      const x = v.getFloat32(o + 4, true), y = v.getFloat32(o + 8, true), z = v.getFloat32(o + 12, true);
      b.received[0] = x; b.received[1] = y; b.received[2] = z;
      b.group.position.set(x, y, z);
      b.group.quaternion.set(v.getFloat32(o + 16, true), v.getFloat32(o + 20, true),
                             v.getFloat32(o + 24, true), v.getFloat32(o + 28, true));
      b.error = v.getFloat32(o + 32, true);
      b.tracked = (v.getUint16(o + 36, true) & 1) !== 0;
      b.seen = true;
      b.group.visible = b.tracked;
      b.label.visible = b.tracked;
      b.label.position.set(x, y, z);
      if (view.upAxis === 'z') b.label.position.z += 0.08; else b.label.position.y += 0.08;
    }
    for (const b of bodies.values()) if (!b.seen) { b.group.visible = false; b.label.visible = false; b.tracked = false; }

    labeled.reserve(nLabeled);
    for (let i = 0; i < nLabeled; ++i, o += 20) {
      labeled.positions[3 * i] = v.getFloat32(o + 4, true);
      labeled.positions[3 * i + 1] = v.getFloat32(o + 8, true);
      labeled.positions[3 * i + 2] = v.getFloat32(o + 12, true);
    }
    labeled.show(nLabeled);
    unlabeled.reserve(nUnlabeled);
    for (let i = 0; i < nUnlabeled * 3; ++i, o += 4) unlabeled.positions[i] = v.getFloat32(o, true);
    unlabeled.show(nUnlabeled);

    let jointCount = 0;
    const seenSkeletons = new Set();
    for (let i = 0; i < nSkeletons; ++i) {
      const id = v.getInt32(o, true);
      const bones = v.getUint32(o + 4, true);
      o += 8;
      const s = skeleton(id, bones);
      seenSkeletons.add(id);
      // Joint positions by member id (the low 16 bits of a packed bone id).
      const at = new Map();
      const first = o;
      for (let k = 0; k < bones; ++k, o += 32) at.set(v.getInt32(o, true) & 0xffff, o);
      joints.reserve(jointCount + bones);
      let lines = 0;
      for (let k = 0, p = first; k < bones; ++k, p += 32) {
        const member = v.getInt32(p, true) & 0xffff;
        const x = v.getFloat32(p + 4, true), y = v.getFloat32(p + 8, true), z = v.getFloat32(p + 12, true);
        joints.positions.set([x, y, z], 3 * jointCount++);
        const parent = at.get(s.parents.get(member));
        if (parent === undefined) continue;
        s.positions.set([x, y, z, v.getFloat32(parent + 4, true), v.getFloat32(parent + 8, true),
                         v.getFloat32(parent + 12, true)], 6 * lines++);
      }
      s.geometry.setDrawRange(0, 2 * lines);
      s.attribute.needsUpdate = true;
      s.lines.visible = true;
    }
    for (const [id, s] of skeletons) if (!seenSkeletons.has(id)) s.lines.visible = false;
    joints.show(jointCount);

    for (let i = 0; i < nPlates; ++i) {
      const id = v.getInt32(o, true);
      const channels = v.getUint32(o + 4, true);
      const values = [];
      for (let c = 0; c < channels; ++c) values.push(v.getFloat32(o + 8 + 4 * c, true));
      o += 8 + 4 * channels;
      const p = plates.get(id);
      if (!p) continue;
      const f = p.force.map((c) => (c >= 0 && c < values.length ? values[c] : NaN));
      const ok = f.every(isFinite) && (f[0] || f[1] || f[2]);
      p.arrow.visible = !!ok;
      if (ok) {
        tmp.set(f[0], f[1], f[2]);
        const length = tmp.length() / 1000;
        p.arrow.setDirection(tmp.normalize());
        p.arrow.setLength(Math.max(length, 0.02), Math.min(0.05, length / 3 + 0.01));
      }
    }

    view.frame = number;
    view.framesApplied += 1;
    view.bodyCount = nBodies;
    view.labeledMarkers = nLabeled;
    view.unlabeledMarkers = nUnlabeled;
    text('frame', String(number));
    return true;
  }

  // The newest frame's state, read in one go (for tests).
  view.snapshot = function () {
    const list = [];
    for (const b of bodies.values()) {
      const p = b.group.position;
      list.push({ id: b.id, name: b.name, tracked: b.tracked, scene: [p.x, p.y, p.z], received: b.received.slice() });
    }
    return { frame: view.frame, framesApplied: view.framesApplied, connected: view.connected,
             streaming: view.streaming, paused: view.paused, names: view.names.slice(), bodyCount: view.bodyCount,
             labeledMarkers: view.labeledMarkers, unlabeledMarkers: view.unlabeledMarkers, bodies: list,
             timing: Object.assign({}, view.timing) };
  };

  // ---- connection -----------------------------------------------------
  let socket = null;
  let pending = null;     // the frame received and not drawn yet
  let asked = false;      // a "ready" is out and no frame came for it yet
  let lastFrameAt = 0;

  function askForFrame() {
    if (!asked && !view.paused && socket && socket.readyState === WebSocket.OPEN) {
      socket.send('ready');
      asked = true;
    }
  }

  function connect() {
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws';
    socket = new WebSocket(url, PROTOCOL);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      view.connected = true;
      asked = false;
      lastFrameAt = performance.now();
      text('connection', 'connected to kestro-client');
      askForFrame();
    };
    socket.onmessage = (e) => {
      if (typeof e.data !== 'string') {
        pending = e.data;
        asked = false;
        return;
      }
      let m;
      try { m = JSON.parse(e.data); } catch (err) { return; }
      if (m.type === 'description') describe(m);
      else if (m.type === 'status') showStatus(m);
      else if (m.type === 'reply') text('reply', (m.ok ? 'reply: ' : 'refused: ') + m.text);
    };
    socket.onclose = () => {
      view.connected = false;
      view.streaming = false;
      socket = null;
      text('connection', 'kestro-client is not answering; trying again...');
      showBanner('no connection to kestro-client');
      setTimeout(connect, 1000);
    };
  }

  let lastList = 0;
  function animate(now) {
    requestAnimationFrame(animate);
    const t0 = performance.now();
    let drew = false;
    if (pending && !view.paused) {
      const buffer = pending;
      pending = null;
      drew = applyFrame(buffer);
      lastFrameAt = now;
      askForFrame();
    }
    if (view.connected) {
      const stale = !view.paused && now - lastFrameAt > STALE_MS;
      view.streaming = !stale;
      showBanner(view.paused ? 'paused' : stale ? 'no frames from the host for ' +
        ((now - lastFrameAt) / 1000).toFixed(0) + ' s: the stream has stopped; waiting for it' : '');
    }
    if (view.follow && view.selected !== null && bodies.has(view.selected)) {
      const b = bodies.get(view.selected);
      b.group.getWorldPosition(tmp);
      camera.position.add(tmp.clone().sub(controls.target));
      controls.target.copy(tmp);
    }
    controls.update();
    renderer.render(scene, camera);
    if (drew) {
      const spent = performance.now() - t0;
      view.timing.frames += 1;
      view.timing.totalMs += spent;
      view.timing.maxMs = Math.max(view.timing.maxMs, spent);
    }
    if (now - lastList > 250) {
      lastList = now;
      refreshBodyList();
    }
  }

  connect();
  requestAnimationFrame(animate);
})();
