// The page's side of a run: the machine's VGA screen drawn on a canvas from its frame
// messages (web/PROTOCOL.md), its text mirrored for a screen reader, its tones through
// Web Audio, the keys sent as the PC's (character, scan code) pairs, and the server's
// JSON messages: a full house (or this address's seats all taken), a run ended for want
// of keys, the run's end, the archive to download and whether the group received it.
// The run outlives the page's connection: a reload, a dropped socket or a lost network
// brings it back with the run's token (kept in sessionStorage) within the server's grace.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const status = (text) => { $("status").textContent = text; };

  // ---- The screen: 80x25 cells of 9x16 dots, 720x400, shown at 4:3 ----

  const COLUMNS = 80, ROWS = 25, CELLS = COLUMNS * ROWS;
  const CELL_W = 9, CELL_H = 16, WIDTH = COLUMNS * CELL_W, HEIGHT = ROWS * CELL_H;
  const FRAME_MS = 202050000000 / 14161 / 1e6; // platform/machine/frame_clock.h
  // The VGA's blink: attribute bit 7 shows the foreground 16 frames and hides it 16; the
  // cursor shows 8 frames and hides 8.
  const BLINK_FRAMES = 16, CURSOR_FRAMES = 8;

  const canvas = $("screen");
  const context = canvas.getContext("2d", { alpha: false });
  const image = context.createImageData(WIDTH, HEIGHT);
  const dots = new Uint32Array(image.data.buffer); // RGBA bytes, one word a dot

  // The adapter as the frame messages leave it.
  const text = new Uint8Array(CELLS * 2);
  for (let i = 0; i < CELLS; i++) text[2 * i + 1] = 7;
  const registers = new Uint8Array(16);
  const dac = new Uint32Array(256); // each entry as an opaque dot's word
  const cursor = { column: 1, row: 1, start: 0x20, end: 0 };

  // What each cell shows now: its glyph and colours as drawn; -1 where nothing is yet.
  const shownGlyph = new Int16Array(CELLS).fill(-1);
  const shownFore = new Uint32Array(CELLS);
  const shownBack = new Uint32Array(CELLS);
  let shownCursorCell = -1, shownCursorLines = 0;

  // The glyph atlas (tools/glyph_atlas.py): 16x16 glyphs of 9x16, opaque where drawn.
  // Read once into one byte a dot, glyph after glyph.
  const glyphs = new Uint8Array(256 * CELL_W * CELL_H);
  let glyphsReady = false;

  const dot = (r, g, b) => ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0;
  const scale6 = (v) => Math.floor(((v & 63) * 255 + 31) / 63);

  const atlas = new Image();
  atlas.onload = () => {
    const sheet = document.createElement("canvas");
    sheet.width = atlas.width;
    sheet.height = atlas.height;
    const sheetContext = sheet.getContext("2d");
    sheetContext.drawImage(atlas, 0, 0);
    const alpha = sheetContext.getImageData(0, 0, atlas.width, atlas.height).data;
    for (let code = 0; code < 256; code++) {
      const left = (code % 16) * CELL_W, top = Math.floor(code / 16) * CELL_H;
      for (let y = 0; y < CELL_H; y++) {
        for (let x = 0; x < CELL_W; x++) {
          const at = ((top + y) * atlas.width + left + x) * 4 + 3;
          glyphs[(code * CELL_H + y) * CELL_W + x] = alpha[at] >= 128 ? 1 : 0;
        }
      }
    }
    glyphsReady = true;
    shownGlyph.fill(-1);
    schedule();
  };
  atlas.onerror = () => status("The page's font (/vga-glyphs.png) could not be loaded.");
  atlas.src = "/vga-glyphs.png";

  // The largest size that fits the window at 4:3, the keys and the words below it (or
  // beside it, on a phone held sideways): a whole number of device pixels a dot where
  // that fills at least INTEGER_FILL of the room, else the largest that fits, its dots
  // drawn nearest-neighbour.
  const INTEGER_FILL = 0.8;
  const SIDE_WIDTH = 200; // the column beside a screen on a short, wide window
  const WORDS_ROOM = 140; // CSS pixels under the screen: some six lines
  const side = $("side");
  const fit = () => {
    const ratio = window.devicePixelRatio || 1;
    const wide = window.innerWidth > window.innerHeight && window.innerHeight < 600;
    document.body.classList.toggle("wide", wide);
    const margin = Math.min(window.innerWidth, window.innerHeight) < 600 ? 8 : 16;
    const clientWidth = document.documentElement.clientWidth;
    const roomWidth = Math.max(1, clientWidth - 2 * margin - (wide ? SIDE_WIDTH + margin : 0));
    // Room for a few lines of words is kept from the start, so that a line that comes
    // and goes (the idle countdown) does not resize the screen.
    const below = wide ? 0 : Math.max(side.offsetHeight, WORDS_ROOM) + margin;
    const roomHeight = Math.max(1, window.innerHeight - 2 * margin - below);
    let scale = Math.min(roomWidth * ratio / WIDTH, roomHeight * ratio / (WIDTH * 3 / 4));
    const whole = Math.floor(scale);
    if (whole >= 1 && whole >= INTEGER_FILL * scale) scale = whole;
    const width = WIDTH * scale / ratio;
    canvas.style.width = `${width}px`;
    canvas.style.height = `${width * 3 / 4}px`;
    document.documentElement.style.setProperty("--margin", `${margin}px`);
    document.documentElement.style.setProperty("--screen-width", `${Math.max(width, 300)}px`);
  };
  window.addEventListener("resize", fit);
  // The words below grow at the end: the screen makes room so nothing needs scrolling.
  if (window.ResizeObserver) new ResizeObserver(fit).observe(side);
  fit();

  // The frame the machine is at now, by the page's clock: the last frame message's number
  // and the time since it came. Held, the held frame.
  let lastFrame = -1, lastFrameAt = 0;
  const machineFrame = (now) => (held ? holdAt
    : lastFrame + Math.floor((now - lastFrameAt) / FRAME_MS));

  // The cursor's scan lines as a mask of the cell's 16 (0 when it is not shown). The
  // program gives its lines for a cell of 8 (platform/machine/adapter.cpp); lines within
  // 0-7 are scaled to the 16 as the VGA's BIOS does: an underline (from line 4 down) to
  // 13-14 for 6-7, mode 3's own underline, a block to the whole cell.
  const cursorLines = () => {
    if (cursor.start & 0x20) return 0;
    let start = cursor.start & 31, end = cursor.end & 31;
    if (end < 8 && start <= end) {
      [start, end] = start >= 4 ? [start * 2 + 1, end * 2] : [start * 2, end * 2 + 1];
    }
    let lines = 0;
    for (let y = start; y <= end && y < CELL_H; y++) lines |= 1 << y;
    return lines;
  };

  // A cell's glyph in its colours, and the cursor's lines (a mask of the 16) across it.
  const drawCell = (cell, glyph, fore, back, lines, cursorColour) => {
    const left = (cell % COLUMNS) * CELL_W, top = Math.floor(cell / COLUMNS) * CELL_H;
    let at = top * WIDTH + left, from = glyph * CELL_W * CELL_H;
    for (let y = 0; y < CELL_H; y++, at += WIDTH - CELL_W) {
      if (lines >> y & 1) {
        for (let x = 0; x < CELL_W; x++) dots[at++] = cursorColour;
        from += CELL_W;
      } else {
        for (let x = 0; x < CELL_W; x++) dots[at++] = glyphs[from++] ? fore : back;
      }
    }
  };

  // Draws the cells whose look changed since they were last drawn, and puts the dots of
  // the rows they lie in on the canvas.
  // Where the reader asks for less motion, blinking text and the cursor stay shown; the
  // fades, slow changes of colour that move nothing, stay as the program times them.
  const steady = matchMedia("(prefers-reduced-motion: reduce)");
  let drawn = -1;
  const draw = (now) => {
    if (!glyphsReady || lastFrame < 0) return;
    const started = performance.now();
    const frame = machineFrame(now);
    const blinkShown = steady.matches || Math.floor(frame / BLINK_FRAMES) % 2 === 0;
    const cursorShown = steady.matches || Math.floor(frame / CURSOR_FRAMES) % 2 === 0;
    const colours = new Uint32Array(16);
    for (let r = 0; r < 16; r++) colours[r] = dac[registers[r]];
    const cursorCell = (cursor.row - 1) * COLUMNS + cursor.column - 1;
    const lines = cursorShown && cursorCell >= 0 && cursorCell < CELLS ? cursorLines() : 0;
    let top = ROWS, bottom = -1, count = 0;
    for (let cell = 0; cell < CELLS; cell++) {
      const attribute = text[2 * cell + 1];
      const back = colours[attribute >> 4 & 7];
      const fore = attribute & 0x80 && !blinkShown ? back : colours[attribute & 15];
      const glyph = text[2 * cell];
      const cellLines = cell === cursorCell ? lines : 0;
      const wasCursor = cell === shownCursorCell ? shownCursorLines : 0;
      if (shownGlyph[cell] === glyph && shownFore[cell] === fore && shownBack[cell] === back &&
          cellLines === wasCursor) continue;
      // The cursor takes the foreground the attribute gives, blinking or not.
      drawCell(cell, glyph, fore, back, cellLines, colours[attribute & 15]);
      shownGlyph[cell] = glyph;
      shownFore[cell] = fore;
      shownBack[cell] = back;
      const row = Math.floor(cell / COLUMNS);
      top = Math.min(top, row);
      bottom = Math.max(bottom, row);
      count++;
    }
    shownCursorCell = lines ? cursorCell : -1;
    shownCursorLines = lines;
    if (count) {
      context.putImageData(image, 0, 0, 0, top * CELL_H, WIDTH, (bottom - top + 1) * CELL_H);
    }
    drawn = lastFrame;
    mirror(now);
    if (count) {
      hook.draws.push([performance.now() - started, count]);
      if (hook.draws.length > 4096) hook.draws.splice(0, 2048);
    }
    hook.drawn = drawn;
    if (held) hook.drawnHeld = true;
  };

  // Drawn at the browser's next paint; while something blinks the page keeps drawing.
  let pending = false;
  const schedule = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame((now) => {
      pending = false;
      draw(now);
      if (!stopped) schedule();
    });
  };

  // ---- Tones: the PC speaker as a square wave ----

  let audio = null;
  let oscillator = null;
  // Machine milliseconds to the audio clock's seconds; set at the first tone heard and again
  // when the messages come later than the audio clock allows.
  let audioOffset = null;
  const tone = (frame, hz, offsetMs) => {
    const machineMs = frame * FRAME_MS + offsetMs;
    const heard = { hz, frame, offset: offsetMs, at: performance.now(), sounded: false };
    hook.tones.push(heard);
    if (hook.tones.length > 1024) hook.tones.splice(0, 512);
    if (!audio || audio.state !== "running") return;
    const soonest = audio.currentTime + 0.02;
    if (audioOffset === null || audioOffset + machineMs / 1000 < soonest ||
        audioOffset + machineMs / 1000 > soonest + 0.25) {
      audioOffset = soonest - machineMs / 1000;
    }
    const when = audioOffset + machineMs / 1000;
    if (oscillator) {
      oscillator.stop(when);
      oscillator = null;
    }
    if (hz > 0) {
      oscillator = audio.createOscillator();
      oscillator.type = "square";
      oscillator.frequency.value = hz;
      oscillator.connect(speakerLevel);
      oscillator.start(when);
      heard.sounded = true;
      heard.oscillatorHz = oscillator.frequency.value;
      heard.type = oscillator.type;
      heard.audioTime = when;
    }
  };
  let speakerLevel = null;
  // Browsers start sound only after a gesture: the first key or tap wakes it.
  const wakeAudio = () => {
    try {
      if (!audio) {
        audio = new AudioContext();
        speakerLevel = audio.createGain();
        speakerLevel.gain.value = 0.08;
        speakerLevel.connect(audio.destination);
      }
      if (audio.state === "suspended") audio.resume();
    } catch (e) {
      // No sound to be had; the run goes on.
    }
  };

  // ---- The machine's messages ----

  // ?hold=N (or N,M,...) stops applying the machine's messages after frame N, so that a
  // test can read the screen at a known frame; kavro.release() goes on to the next.
  const params = new URLSearchParams(location.search);
  const holds = (params.get("hold") || "").split(",").filter((n) => /^\d+$/.test(n))
    .map(Number).sort((a, b) => a - b);
  let holdAt = holds.length ? holds.shift() : Infinity;
  let held = false;
  const waiting = []; // messages come while held, applied once released
  let stopped = false;
  let ended = false;

  // What tests read: the frames applied and drawn, when each came, the tones heard, the
  // keys sent and what each drawing cost (milliseconds, cells drawn).
  const hook = window.kavro = {
    frame: -1, drawn: -1, held: false, drawnHeld: false, arrivals: [], tones: [], keys: [],
    draws: [], end: null,
    cursor, registers, dac, text,
    // The text memory's rows as the screen's glyphs.
    rows: () => Array.from({ length: ROWS }, (_, r) => Array.from({ length: COLUMNS },
      (_, c) => CP437[text[2 * (r * COLUMNS + c)]]).join("")),
    release: () => {
      holdAt = holds.length ? holds.shift() : Infinity;
      held = hook.held = hook.drawnHeld = false;
      const queued = waiting.splice(0);
      for (const buffer of queued) machineMessages(buffer, false);
      schedule();
    },
  };

  const cp437 = (bytes) => Array.from(bytes, (b) => CP437[b]).join("");

  const frameMessage = (view, at, end, now) => {
    const frame = view.getUint32(at, true);
    if (frame > holdAt) {
      held = hook.held = true;
      return false;
    }
    lastFrame = hook.frame = frame;
    lastFrameAt = now;
    at += 4;
    while (at < end) {
      const tag = view.getUint8(at++);
      if (tag === 0x01) {
        const first = view.getUint16(at, true), count = view.getUint16(at + 2, true);
        at += 4;
        for (let i = 0; i < count && first + i < CELLS; i++, at += 2) {
          text[2 * (first + i)] = view.getUint8(at);
          text[2 * (first + i) + 1] = view.getUint8(at + 1);
        }
      } else if (tag === 0x02) {
        for (let r = 0; r < 16; r++) registers[r] = view.getUint8(at + r);
        at += 16;
      } else if (tag === 0x03) {
        const first = view.getUint8(at), count = view.getUint8(at + 1) + 1;
        at += 2;
        for (let i = 0; i < count; i++, at += 3) {
          dac[(first + i) & 255] = dot(scale6(view.getUint8(at)), scale6(view.getUint8(at + 1)),
                                       scale6(view.getUint8(at + 2)));
        }
      } else if (tag === 0x04) {
        cursor.column = view.getUint8(at);
        cursor.row = view.getUint8(at + 1);
        cursor.start = view.getUint8(at + 2);
        cursor.end = view.getUint8(at + 3);
        at += 4;
      } else if (tag === 0x05) {
        tone(frame, view.getUint16(at, true), view.getUint16(at + 2, true));
        at += 4;
      } else if (tag === 0x06) {
        // The whole screen follows, for a page that came back: it is drawn afresh.
        shownGlyph.fill(-1);
      } else {
        break; // a record this page does not know: the rest of the frame cannot be read
      }
    }
    if (frame === holdAt) held = hook.held = true;
    schedule();
    return true;
  };

  const endMessage = (view, at) => {
    const code = view.getUint8(at);
    const nameLength = view.getUint8(at + 1);
    const name = String.fromCharCode(...new Uint8Array(view.buffer, view.byteOffset + at + 2,
                                                       nameLength));
    const lineAt = at + 2 + nameLength;
    const lineLength = view.getUint16(lineAt, true);
    const line = cp437(new Uint8Array(view.buffer, view.byteOffset + lineAt + 2, lineLength));
    hook.end = { code, name, line };
    if (line.trim()) {
      $("last").textContent = line;
      $("last").hidden = false;
    }
  };

  // Each WebSocket message is one of the machine's; when it comes, a frame's number, its
  // time and the records it holds (a bit for each tag) are noted for the tests.
  const machineMessages = (buffer, arriving = true) => {
    const view = new DataView(buffer);
    const now = performance.now();
    if (arriving && view.byteLength >= 7 && view.getUint8(0) === 0x46) {
      let tags = 0;
      for (let at = 7; at < view.byteLength;) {
        const tag = view.getUint8(at);
        tags |= 1 << tag;
        const size = [0, 4 + 2 * view.getUint16(at + 3, true), 16,
          2 + 3 * (view.getUint8(at + 2) + 1), 4, 4, 0][tag];
        if (size === undefined) break;
        at += 1 + size;
      }
      hook.arrivals.push([view.getUint32(3, true), now, tags]);
      if (hook.arrivals.length > 8192) hook.arrivals.splice(0, 4096);
    }
    if (held) {
      waiting.push(buffer);
      return;
    }
    const kind = view.getUint8(0), length = view.getUint16(1, true);
    if (kind === 0x46) {
      if (!frameMessage(view, 3, Math.min(3 + length, view.byteLength), now)) {
        waiting.push(buffer);
      }
    } else if (kind === 0x45) {
      endMessage(view, 3);
      // Nothing comes after the end: a hold not yet reached is as far as it goes.
      if (holdAt !== Infinity) held = hook.held = true;
      schedule();
    }
  };

  // ---- Keys: the PC keyboard's (character, scan code) pairs ----

  // Code page 437 as the screen shows it (platform/machine/cp437.cpp's table, checked
  // against it by tests/e2e/web_in_chromium.py).
  const CP437 = Array.from(
    " \u263A\u263B\u2665\u2666\u2663\u2660\u2022\u25D8\u25CB\u25D9\u2642\u2640\u266A\u266B\u263C" +
    "\u25BA\u25C4\u2195\u203C\u00B6\u00A7\u25AC\u21A8\u2191\u2193\u2192\u2190\u221F\u2194\u25B2\u25BC" +
    " !\"#$%&'()*+,-./" +
    "0123456789:;<=>?" +
    "@ABCDEFGHIJKLMNO" +
    "PQRSTUVWXYZ[\\]^_" +
    "`abcdefghijklmno" +
    "pqrstuvwxyz{|}~\u2302" +
    "\u00C7\u00FC\u00E9\u00E2\u00E4\u00E0\u00E5\u00E7\u00EA\u00EB\u00E8\u00EF\u00EE\u00EC\u00C4\u00C5" +
    "\u00C9\u00E6\u00C6\u00F4\u00F6\u00F2\u00FB\u00F9\u00FF\u00D6\u00DC\u00A2\u00A3\u00A5\u20A7\u0192" +
    "\u00E1\u00ED\u00F3\u00FA\u00F1\u00D1\u00AA\u00BA\u00BF\u2310\u00AC\u00BD\u00BC\u00A1\u00AB\u00BB" +
    "\u2591\u2592\u2593\u2502\u2524\u2561\u2562\u2556\u2555\u2563\u2551\u2557\u255D\u255C\u255B\u2510" +
    "\u2514\u2534\u252C\u251C\u2500\u253C\u255E\u255F\u255A\u2554\u2569\u2566\u2560\u2550\u256C\u2567" +
    "\u2568\u2564\u2565\u2559\u2558\u2552\u2553\u256B\u256A\u2518\u250C\u2588\u2584\u258C\u2590\u2580" +
    "\u03B1\u00DF\u0393\u03C0\u03A3\u03C3\u00B5\u03C4\u03A6\u0398\u03A9\u03B4\u221E\u03C6\u03B5\u2229" +
    "\u2261\u00B1\u2265\u2264\u2320\u2321\u00F7\u2248\u00B0\u2219\u00B7\u221A\u207F\u00B2\u25A0\u00A0");
  // A character to its code: the first code showing it (code 0 is no character), and the
  // look-alikes platform/machine/cp437.cpp takes too.
  const CODE_OF = new Map([["\u03B2", 0xE1], ["\u03BC", 0xE6], ["\u2126", 0xEA]]);
  for (let code = 255; code >= 1; code--) {
    if (!CODE_OF.has(CP437[code]) || CODE_OF.get(CP437[code]) > code) {
      CODE_OF.set(CP437[code], code);
    }
  }

  // The US keyboard's keys: KeyboardEvent.code, scan code, the characters unshifted and
  // shifted. A pasted character takes its key's scan code.
  const KEYS = [
    ["Backquote", 0x29, "`~"], ["Digit1", 0x02, "1!"], ["Digit2", 0x03, "2@"],
    ["Digit3", 0x04, "3#"], ["Digit4", 0x05, "4$"], ["Digit5", 0x06, "5%"],
    ["Digit6", 0x07, "6^"], ["Digit7", 0x08, "7&"], ["Digit8", 0x09, "8*"],
    ["Digit9", 0x0A, "9("], ["Digit0", 0x0B, "0)"], ["Minus", 0x0C, "-_"], ["Equal", 0x0D, "=+"],
    ["KeyQ", 0x10, "qQ"], ["KeyW", 0x11, "wW"], ["KeyE", 0x12, "eE"], ["KeyR", 0x13, "rR"],
    ["KeyT", 0x14, "tT"], ["KeyY", 0x15, "yY"], ["KeyU", 0x16, "uU"], ["KeyI", 0x17, "iI"],
    ["KeyO", 0x18, "oO"], ["KeyP", 0x19, "pP"], ["BracketLeft", 0x1A, "[{"],
    ["BracketRight", 0x1B, "]}"], ["KeyA", 0x1E, "aA"], ["KeyS", 0x1F, "sS"],
    ["KeyD", 0x20, "dD"], ["KeyF", 0x21, "fF"], ["KeyG", 0x22, "gG"], ["KeyH", 0x23, "hH"],
    ["KeyJ", 0x24, "jJ"], ["KeyK", 0x25, "kK"], ["KeyL", 0x26, "lL"], ["Semicolon", 0x27, ";:"],
    ["Quote", 0x28, "'\""], ["Backslash", 0x2B, "\\|"], ["KeyZ", 0x2C, "zZ"],
    ["KeyX", 0x2D, "xX"], ["KeyC", 0x2E, "cC"], ["KeyV", 0x2F, "vV"], ["KeyB", 0x30, "bB"],
    ["KeyN", 0x31, "nN"], ["KeyM", 0x32, "mM"], ["Comma", 0x33, ",<"], ["Period", 0x34, ".>"],
    ["Slash", 0x35, "/?"], ["Space", 0x39, " "], ["IntlBackslash", 0x56, ""],
    ["NumpadMultiply", 0x37, "*"], ["NumpadSubtract", 0x4A, "-"], ["NumpadAdd", 0x4E, "+"],
    ["Numpad7", 0x47, "7"], ["Numpad8", 0x48, "8"], ["Numpad9", 0x49, "9"],
    ["Numpad4", 0x4B, "4"], ["Numpad5", 0x4C, "5"], ["Numpad6", 0x4D, "6"],
    ["Numpad1", 0x4F, "1"], ["Numpad2", 0x50, "2"], ["Numpad3", 0x51, "3"],
    ["Numpad0", 0x52, "0"], ["NumpadDecimal", 0x53, "."],
  ];
  const SCAN_OF_CODE = new Map(KEYS.map(([code, scan]) => [code, scan]));
  const SCAN_OF_CHAR = new Map();
  for (const [code, scan, chars] of KEYS) {
    if (code.startsWith("Numpad")) continue;
    for (const c of chars) SCAN_OF_CHAR.set(c, scan);
  }

  // Keys by name: Enter, Escape, Backspace and Tab give their characters, the others are
  // extended (character 0, then the scan code).
  const NAMED = new Map([
    ["Enter", [0x0D, 0x1C]], ["Escape", [0x1B, 0x01]], ["Backspace", [0x08, 0x0E]],
    ["Tab", [0x09, 0x0F]], ["ArrowUp", [0, 0x48]], ["ArrowDown", [0, 0x50]],
    ["ArrowLeft", [0, 0x4B]], ["ArrowRight", [0, 0x4D]], ["Home", [0, 0x47]], ["End", [0, 0x4F]],
    ["PageUp", [0, 0x49]], ["PageDown", [0, 0x51]], ["Insert", [0, 0x52]], ["Delete", [0, 0x53]],
    ["F11", [0, 0x85]], ["F12", [0, 0x86]],
  ]);
  for (let n = 1; n <= 10; n++) NAMED.set(`F${n}`, [0, 0x3A + n]);
  // Ctrl with these gives the control characters the BIOS gives (Ctrl-2, Ctrl-Space:
  // the extended Ctrl-@).
  const CTRL_SIGNS = new Map([["[", [0x1B, 0x1A]], ["\\", [0x1C, 0x2B]], ["]", [0x1D, 0x1B]],
    ["6", [0x1E, 0x07]], ["^", [0x1E, 0x07]], ["-", [0x1F, 0x0C]], ["_", [0x1F, 0x0C]],
    ["2", [0, 0x03]], ["@", [0, 0x03]], [" ", [0, 0x03]]]);

  // Keys the browser keeps for itself: reload (F5, Ctrl-R), full screen (F11), its tools
  // (F12, Ctrl-Shift-I and J), zoom (Ctrl with plus, minus or 0), tabs and windows
  // (Ctrl-Tab, Ctrl-W, Ctrl-T, Ctrl-N), the address bar (Ctrl-L).
  const BROWSER_KEYS = new Set(["F5", "F11", "F12"]);
  const BROWSER_CTRL = new Set(["r", "w", "t", "n", "l", "+", "=", "-", "_", "0"]);
  const BROWSER_CTRL_SHIFT = new Set(["i", "j"]);
  const browserKey = (e) => {
    if (BROWSER_KEYS.has(e.key)) return true;
    if (!e.ctrlKey) return false;
    const lower = (e.key || "").toLowerCase();
    return e.key === "Tab" || BROWSER_CTRL.has(lower) ||
      (e.shiftKey && BROWSER_CTRL_SHIFT.has(lower));
  };

  // Ctrl-C asks first (BREAK_ASKED): on a web page it is most often meant as copy. Ctrl
  // with Pause, the PC's own Ctrl-Break, stops the run at once.
  const BREAK_ASKED = "ask";

  // The pair a key event gives, BREAK_ASKED, or null where the key is the browser's (Ctrl-V
  // pastes, Alt and the system key work the browser's menus) or makes no character of ours.
  const pairOf = (e) => {
    const altGraph = e.getModifierState && e.getModifierState("AltGraph");
    if (e.metaKey || (e.altKey && !altGraph)) return null;
    if (browserKey(e) && !altGraph) return null;
    if (e.ctrlKey && (e.key === "Cancel" || e.code === "Pause")) return [0, 0];
    if (NAMED.has(e.key)) {
      if (e.key === "Tab" && e.shiftKey) return [0, 0x0F];
      if (e.key === "Enter" && e.ctrlKey) return [0x0A, 0x1C];
      if (e.key === "Backspace" && e.ctrlKey) return [0x7F, 0x0E];
      return NAMED.get(e.key);
    }
    const chars = Array.from(e.key || "");
    if (chars.length !== 1) return null; // Shift, Dead, Process, Unidentified and the like
    const c = chars[0];
    const scan = SCAN_OF_CODE.get(e.code) ?? SCAN_OF_CHAR.get(c) ?? 0;
    if (e.ctrlKey && !altGraph) {
      const lower = c.toLowerCase();
      if (lower === "c") return BREAK_ASKED;
      if (lower === "v") return null; // the browser's paste
      if (lower >= "a" && lower <= "z") return [lower.charCodeAt(0) - 0x60, scan];
      return CTRL_SIGNS.get(c) ?? null;
    }
    const code = CODE_OF.get(c);
    return code === undefined ? null : [code, scan];
  };

  // ---- The connection: a run that outlives its page's socket ----

  // The run's token names it to the server: kept in this tab's sessionStorage, so a reload
  // or Back and Forward bring the run back; never in a URL. The attachment is this page's
  // own (kept in memory): with it a reconnection takes the run over at once.
  const TOKEN_KEY = "kavro-run";
  const stored = (() => {
    try {
      return JSON.parse(sessionStorage.getItem(TOKEN_KEY) || "null");
    } catch (e) {
      return null;
    }
  })();
  let token = stored && typeof stored.token === "string" ? stored.token : null;
  let pastMenu = !!(stored && stored.pastMenu);
  const keep = () => {
    try {
      if (token) sessionStorage.setItem(TOKEN_KEY, JSON.stringify({ token, pastMenu }));
      else sessionStorage.removeItem(TOKEN_KEY);
    } catch (e) {
      // No storage (a private window that refuses it): a reload starts again.
    }
  };
  let attachment = null;
  let grace = 120; // seconds the server waits for a page that went; it says its own
  // A page knows within LOST_MS that the server no longer reaches it: the machine sends
  // something at least every two seconds while its run goes on.
  const LOST_MS = 6000;
  const RETRY_MS = [500, 1000, 2000, 4000, 8000];
  const NOTICE_MS = 45000;
  let socket = null;
  let shown = false; // this page shows a run now
  let everShown = false; // this page has shown a run since it was loaded
  let startedAnew = false;
  let lostSince = null; // when the connection was lost, while trying again
  let retries = 0;
  let retryTimer = null;
  let lastHeard = performance.now();
  let full = false;
  let idle = false;
  let refused = false; // the run is gone, or shown on another page
  // Keys typed while the connection is lost wait for it to come back (at most KEPT).
  const KEPT = 16384;
  const waitingPairs = [];

  // The server takes key messages of 16 KiB at most; a paste goes in pieces of 4 KiB.
  const PIECE = 4096;
  const sendPairs = (pairs) => {
    if (ended || !pairs.length) return;
    if (!shown || !socket || socket.readyState !== WebSocket.OPEN) {
      if (!full && !idle && !refused) {
        waitingPairs.push(...pairs.slice(0, Math.max(0, KEPT - waitingPairs.length)));
      }
      return;
    }
    const bytes = new Uint8Array(pairs.length * 2);
    pairs.forEach(([c, s], i) => { bytes[2 * i] = c; bytes[2 * i + 1] = s; });
    for (let at = 0; at < bytes.length; at += PIECE) socket.send(bytes.subarray(at, at + PIECE));
    for (const pair of pairs) hook.keys.push(pair);
    if (hook.keys.length > 65536) hook.keys.splice(0, hook.keys.length - 32768);
    keyed();
  };

  // Text as keys: line ends as Enter, tabs as Tab, characters of code page 437 as
  // themselves; others are left out.
  const pairsOfText = (textIn) => {
    const pairs = [];
    const chars = Array.from(textIn.replace(/\r\n?/g, "\n"));
    for (const c of chars) {
      if (c === "\n") pairs.push([0x0D, 0x1C]);
      else if (c === "\t") pairs.push([0x09, 0x0F]);
      else if (CODE_OF.has(c)) pairs.push([CODE_OF.get(c), SCAN_OF_CHAR.get(c) ?? 0]);
    }
    return pairs;
  };

  // Enter picked a kind of application at the menu: from here on, leaving the page asks.
  const MENU_TEXT = "Apply As A Kavro Courier";
  const atMenu = () => hook.rows().some((row) => row.includes(MENU_TEXT));
  const noteKey = (pair) => {
    if (!pastMenu && pair[0] === 0x0D && atMenu()) {
      pastMenu = true;
      keep();
    }
  };

  const breakDialog = $("break");
  const askBreak = () => {
    if (breakDialog.open) return;
    if (breakDialog.showModal) breakDialog.showModal();
    else breakDialog.setAttribute("open", "");
    $("break-go-on").focus();
  };
  $("break-go-on").addEventListener("click", () => breakDialog.close());
  $("break-stop").addEventListener("click", () => {
    breakDialog.close();
    sendPairs([[0, 0]]);
  });
  breakDialog.addEventListener("close", () => canvas.focus());

  const keyTarget = (e) => e.target.closest && e.target.closest("a, button:not([data-key])");
  document.addEventListener("keydown", (e) => {
    if (ended || full || idle || refused || e.isComposing || breakDialog.open) return;
    // The page's own links and buttons keep Enter and Space while they have the focus, and
    // Tab moves between them once the run has ended.
    if (keyTarget(e) && (e.key === "Enter" || e.key === " ")) return;
    const pair = pairOf(e);
    if (!pair) return;
    e.preventDefault();
    wakeAudio();
    if (pair === BREAK_ASKED) return askBreak();
    noteKey(pair);
    sendPairs([pair]);
  }, true);

  document.addEventListener("paste", (e) => {
    if (ended || full || idle || refused) return;
    e.preventDefault();
    sendPairs(pairsOfText(e.clipboardData ? e.clipboardData.getData("text") : ""));
  });

  // ---- A touch screen: buttons for the keys it lacks, the system keyboard for text ----

  if (params.get("touch") === "1" || matchMedia("(pointer: coarse)").matches ||
      navigator.maxTouchPoints > 0) {
    document.body.classList.add("touch");
  }
  const typing = $("typing");
  const keyButtons = document.querySelectorAll("#keys button[data-key]");
  for (const button of keyButtons) {
    // The press goes to the program; the focus stays where it was (the system keyboard
    // stays up).
    button.addEventListener("pointerdown", (e) => e.preventDefault());
    button.addEventListener("click", () => {
      wakeAudio();
      const pair = pairOf({ key: button.dataset.key, code: "" });
      noteKey(pair);
      sendPairs([pair]);
    });
  }
  $("keyboard").addEventListener("click", () => {
    wakeAudio();
    typing.focus();
  });
  canvas.addEventListener("click", () => {
    wakeAudio();
    if (document.body.classList.contains("touch")) typing.focus();
    else canvas.focus();
  });
  // What the system keyboard types, as keys. The field holds a few blanks (so that its
  // Backspace has something to take); once a word is committed what differs from them
  // is sent: each character once, each one taken away as Backspace. While a keyboard
  // composes a word (its suggestions, a character built of strokes), nothing is sent.
  const BLANKS = "    ";
  let composing = false;
  const settle = () => {
    const value = typing.value;
    let same = 0;
    while (same < BLANKS.length && same < value.length && value[same] === BLANKS[same]) same++;
    const pairs = [];
    for (let i = same; i < BLANKS.length; i++) pairs.push([0x08, 0x0E]);
    pairs.push(...pairsOfText(value.slice(same)));
    typing.value = BLANKS;
    typing.setSelectionRange(BLANKS.length, BLANKS.length);
    if (ended || full || idle || refused) return;
    for (const pair of pairs) noteKey(pair);
    sendPairs(pairs);
  };
  typing.value = BLANKS;
  typing.addEventListener("compositionstart", () => { composing = true; });
  typing.addEventListener("compositionend", () => {
    composing = false;
    settle();
  });
  typing.addEventListener("input", (e) => {
    if (!composing && !e.isComposing) settle();
  });
  typing.addEventListener("beforeinput", (e) => {
    // A line break in a one-line field is Enter.
    if (e.inputType === "insertLineBreak" || e.inputType === "insertParagraph") {
      e.preventDefault();
      sendPairs([[0x0D, 0x1C]]);
    }
  });
  typing.addEventListener("focus", () => {
    typing.setSelectionRange(typing.value.length, typing.value.length);
  });

  // ---- The screen's text for a screen reader ----

  // The 25 rows as text, in an element that is out of sight; a row is read when it
  // changes, at most twice a second. Block and line graphics are left out (they draw).
  const MIRROR_MS = 500;
  const mirrorRows = [];
  for (let r = 0; r < ROWS; r++) {
    const row = document.createElement("div");
    $("mirror").appendChild(row);
    mirrorRows.push(row);
  }
  const GRAPHIC = /[\u2500-\u25FF\u263A-\u266B]/g;
  let mirroredAt = -Infinity;
  // A row as it shows: a cell drawn in its own background's colour is a blank.
  const shownRow = (r) => {
    let line = "";
    for (let cell = r * COLUMNS; cell < (r + 1) * COLUMNS; cell++) {
      const attribute = text[2 * cell + 1];
      const hidden = dac[registers[attribute & 15]] === dac[registers[attribute >> 4 & 7]];
      line += hidden ? " " : CP437[text[2 * cell]];
    }
    return line;
  };
  const mirror = (now) => {
    if (now - mirroredAt < MIRROR_MS) return;
    mirroredAt = now;
    for (let r = 0; r < ROWS; r++) {
      const line = shownRow(r).replace(GRAPHIC, " ").replace(/\s+/g, " ").trim();
      if (mirrorRows[r].textContent !== line) mirrorRows[r].textContent = line;
    }
    hook.mirrored = mirrorRows.map((row) => row.textContent);
  };

  // ---- Idle and seat time: a countdown before the server ends a run for want of keys,
  // or for having held its seat the longest a run may ----

  let idleSeconds = 300;
  let idleDeadline = Infinity; // performance.now() when the server ends the run
  let seatSeconds = Infinity;
  let seatDeadline = Infinity;
  const keyed = () => {
    idleDeadline = performance.now() + idleSeconds * 1000;
    if (!$("idle-warning").hidden) $("idle-warning").hidden = true;
  };
  const warnFrom = (seconds) => Math.min(60, Math.max(3, Math.floor(seconds / 3)));
  const warnIdle = (now) => {
    const left = Math.ceil((idleDeadline - now) / 1000);
    const seatLeft = Math.ceil((seatDeadline - now) / 1000);
    const warning = $("idle-warning");
    if (shown && !ended && seatLeft > 0 && seatLeft <= warnFrom(seatSeconds) &&
        seatLeft <= left) {
      warning.textContent = `A run may hold its seat for ${minutes(seatSeconds)}: this ` +
        `one ends in ${seatLeft} seconds, and what you typed with it.`;
      warning.hidden = false;
      document.body.dataset.seatWarning = String(seatLeft);
    } else if (shown && !ended && left > 0 && left <= warnFrom(idleSeconds)) {
      warning.textContent = `No key for a while: this run ends in ${left} seconds, and ` +
        "what you typed with it. Press any key to go on.";
      warning.hidden = false;
      document.body.dataset.idleWarning = String(left);
    } else if (!warning.hidden) {
      warning.hidden = true;
    }
  };

  // ---- The server's messages ----

  const RUNNING = "Running. The keyboard drives it; Escape at the menu ends it.";
  const applications = (n) => n === 1 ? "one application" : `${n} applications`;
  const minutes = (s) => s % 60 === 0 ? (s === 60 ? "a minute" : `${s / 60} minutes`)
    : `${s} seconds`;

  const showRun = (message, again) => {
    shown = true;
    attachment = message.attachment;
    grace = message.grace ?? grace;
    idleSeconds = message.idle ?? idleSeconds;
    idleDeadline = performance.now() + (message.idle_left ?? idleSeconds) * 1000;
    seatSeconds = message.seat ?? seatSeconds;
    seatDeadline = performance.now() + (message.seat_left ?? seatSeconds) * 1000;
    lostSince = null;
    retries = 0;
    everShown = true;
    document.body.dataset.connection = again ? "resumed" : "running";
    status(again ? "Connected again. " + RUNNING
      : startedAnew ? "The run this tab had has ended on the server: this is a new one. " +
        RUNNING : RUNNING);
    const queued = waitingPairs.splice(0);
    sendPairs(queued);
  };

  const runGone = (why) => {
    refused = true;
    shown = false;
    token = null;
    keep();
    document.body.dataset.connection = "gone";
    status(why);
    $("keys").hidden = true;
    $("after").hidden = false;
    canvas.classList.add("stopped");
  };

  const control = (message) => {
    if (message.type === "session" || message.type === "resumed") {
      if (message.type === "session") {
        token = message.token;
        keep();
      }
      showRun(message, message.type === "resumed");
    } else if (message.type === "gone" && !everShown) {
      // A page opened anew whose tab's run has ended: a new run, said so.
      token = null;
      pastMenu = false;
      keep();
      startedAnew = true;
      connect();
    } else if (message.type === "gone") {
      runGone("The run is gone: the server no longer has it (it waits " +
        `${minutes(grace)} for a page that went). Start again to apply.`);
    } else if (message.type === "taken") {
      refused = true;
      document.body.dataset.connection = "taken";
      status("This application is open in another page or tab. Go on there, or close it " +
        "and reload this page.");
      $("keys").hidden = true;
    } else if (message.type === "full" || message.type === "client-full") {
      full = true;
      token = null;
      keep();
      if (message.type === "full") {
        $("limit").textContent = applications(message.limit);
      } else {
        $("full-title").textContent = "Your seats are taken.";
        $("full-why").textContent = `This server runs ${applications(message.limit)} at ` +
          "once for one address, and yours are open in other pages. Close one of them " +
          "and try again.";
      }
      canvas.hidden = true;
      $("keys").hidden = true;
      $("full").hidden = false;
      status("");
    } else if (message.type === "idle" || message.type === "seat-time") {
      idle = true;
      token = null;
      keep();
      document.body.dataset.idle = String(message.after);
      canvas.classList.add("stopped");
      $("idle-warning").hidden = true;
      status((message.type === "idle" ? `No key for ${minutes(message.after)}`
        : `This run held its seat for ${minutes(message.after)}, the longest a run may`) +
        ": the run was ended and its seat given to others. Nothing of it was kept.");
      $("after").hidden = false;
    } else if (message.type === "error") {
      status(message.message);
    } else if (message.type === "ended") {
      ended = true;
      document.body.dataset.ended = message.how;
      $("idle-warning").hidden = true;
      status(message.how === "exit 0" ? "The run has ended."
        : `The run has ended (${message.how}).`);
      $("keys").hidden = true;
      $("after").hidden = false;
    } else if (message.type === "download") {
      const link = $("download");
      link.href = message.url;
      link.download = message.name;
      link.textContent = `Download ${message.name}`;
      $("size").textContent = `(${message.bytes} bytes)`;
      $("kept").textContent = Math.round(message.kept_for / 60);
      $("offer").hidden = false;
    } else if (message.type === "received") {
      document.body.dataset.filed = "received";
      $("filed").textContent = `The group has received your application ${message.name}.`;
      $("filed").hidden = false;
    } else if (message.type === "not-received") {
      document.body.dataset.filed = "not-received";
      // The server says why in plain words; the archive is offered all the same.
      $("filed").textContent = message.reason ||
        "Your application could not be handed to the group. Download it below and send " +
        "it to them yourself.";
      $("filed").hidden = false;
    }
  };

  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const connect = () => {
    retryTimer = null;
    const resuming = token !== null;
    const ws = new WebSocket(`${scheme}://${location.host}/${resuming ? "resume" : "session"}`);
    socket = ws;
    ws.binaryType = "arraybuffer";
    lastHeard = performance.now();
    ws.onopen = () => {
      if (ws !== socket) return;
      lastHeard = performance.now();
      if (resuming) ws.send(JSON.stringify({ type: "resume", token, attachment }));
    };
    ws.onmessage = (event) => {
      if (ws !== socket) return;
      lastHeard = performance.now();
      if (typeof event.data !== "string") {
        machineMessages(event.data);
      } else {
        control(JSON.parse(event.data));
      }
    };
    ws.onclose = () => {
      if (ws !== socket) return;
      shown = false;
      if (full || idle || refused) {
        stopped = true;
        return;
      }
      if (ended) {
        $("after").hidden = false;
        $("keys").hidden = true;
        status("The run has ended; the session is closed.");
        requestAnimationFrame(() => { stopped = true; });
        return;
      }
      if (token === null) {
        // No run was ever started here: nothing to come back to.
        $("offer").hidden = true;
        $("after").hidden = false;
        $("keys").hidden = true;
        status("The connection has ended.");
        requestAnimationFrame(() => { stopped = true; });
        return;
      }
      lost();
    };
  };

  // The connection is lost: the run waits on the server for the grace; the page tries
  // again and again until then, sooner when it is shown again.
  const lost = () => {
    const now = performance.now();
    if (lostSince === null) lostSince = now;
    shown = false;
    if (socket && socket.readyState <= WebSocket.OPEN) {
      const old = socket;
      socket = null;
      old.close();
    }
    // The server may learn of a silent loss up to NOTICE_MS after the page does; its
    // grace begins then.
    if (now - lostSince > grace * 1000 + NOTICE_MS) {
      runGone(`The connection stayed lost for longer than the ${minutes(grace)} the run ` +
        "waits for its page: the run is gone. Start again to apply.");
      return;
    }
    document.body.dataset.connection = "lost";
    status("Connection lost: trying again...");
    if (retryTimer === null) {
      retryTimer = setTimeout(connect, RETRY_MS[Math.min(retries, RETRY_MS.length - 1)]);
      retries++;
    }
  };

  // Once a second: the watch on the connection and the idle countdown.
  setInterval(() => {
    const now = performance.now();
    if (shown && !ended && socket && socket.readyState === WebSocket.OPEN &&
        now - lastHeard > LOST_MS && document.visibilityState === "visible") {
      lost();
    }
    warnIdle(now);
  }, 1000);

  const tryNow = () => {
    if (lostSince !== null && retryTimer !== null && document.visibilityState === "visible") {
      clearTimeout(retryTimer);
      connect();
    }
  };
  document.addEventListener("visibilitychange", tryNow);
  window.addEventListener("online", tryNow);
  // Back and Forward may bring this page back from the browser's cache with its socket
  // closed: it connects again.
  window.addEventListener("pageshow", (e) => {
    if (e.persisted && token !== null && !ended && !refused &&
        (!socket || socket.readyState !== WebSocket.OPEN)) {
      lostSince = null;
      retries = 0;
      connect();
    }
  });

  // Leaving a page whose applicant has begun an application asks first.
  window.addEventListener("beforeunload", (e) => {
    if (pastMenu && !ended && !idle && !refused && !full) {
      e.preventDefault();
      e.returnValue = "";
    }
  });

  // Starting again is a new run: this one is let go at once.
  const startAgain = () => {
    if (socket && socket.readyState === WebSocket.OPEN) {
      socket.send(JSON.stringify({ type: "leave" }));
    }
    token = null;
    pastMenu = false;
    keep();
    location.reload();
  };
  $("again").onclick = startAgain;
  $("retry").onclick = startAgain;
  hook.connection = () => ({ shown, lost: lostSince !== null, retries, pastMenu,
                             token: token !== null });

  connect();
  canvas.focus();
})();
