// The page's side of a run: an 80x25 xterm.js, keys to the server's WebSocket as bytes,
// the program's output (UTF-8, in any chunks) to the terminal, and the server's JSON
// messages: a full house (or this address's seats all taken), a run ended for want of
// keys, the run's end and the archive to download.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const status = (text) => { $("status").textContent = text; };

  // The VGA text-mode colours, for anything sent as one of the 16 ANSI colours.
  const vga = ["#000000", "#aa0000", "#00aa00", "#aa5500", "#0000aa", "#aa00aa", "#00aaaa",
    "#aaaaaa", "#555555", "#ff5555", "#55ff55", "#ffff55", "#5555ff", "#ff55ff", "#55ffff",
    "#ffffff"];
  const names = ["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"];
  const theme = { background: "#000000", foreground: "#aaaaaa", cursor: "#aaaaaa",
    cursorAccent: "#000000" };
  names.forEach((n, i) => {
    theme[n] = vga[i];
    theme["bright" + n[0].toUpperCase() + n.slice(1)] = vga[i + 8];
  });

  const term = new Terminal({
    cols: 80,
    rows: 25,
    scrollback: 0,
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
    fontSize: 16,
    lineHeight: 1,
    letterSpacing: 0,
    cursorStyle: "block",
    cursorBlink: true,
    theme: theme,
  });
  // The program's own screen size: nothing here ever resizes it.
  term.open($("screen"));
  term.focus();
  window.kavroTerm = term; // for tests and the browser's console

  document.addEventListener("mousedown", (e) => {
    if (!e.target.closest("a, button")) {
      term.focus();
      e.preventDefault();
    }
  });

  // The PC speaker's beep for BEL.
  let audio = null;
  term.onBell(() => {
    try {
      audio = audio || new AudioContext();
      const tone = audio.createOscillator();
      const level = audio.createGain();
      tone.type = "square";
      tone.frequency.value = 800;
      level.gain.value = 0.05;
      tone.connect(level).connect(audio.destination);
      tone.start();
      tone.stop(audio.currentTime + 0.06);
    } catch (e) {
      // No sound to be had; the run goes on.
    }
  });

  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const socket = new WebSocket(`${scheme}://${location.host}/session`);
  socket.binaryType = "arraybuffer";
  const encoder = new TextEncoder();
  let ended = false;
  let full = false;
  let idle = false;
  // The server takes key messages of 16 KiB at most; a paste goes in pieces under that.
  const PIECE = 4096;
  const send = (bytes) => {
    for (let at = 0; at < bytes.length; at += PIECE) socket.send(bytes.subarray(at, at + PIECE));
  };

  socket.onopen = () => status("Running. The keyboard drives it; Escape at the menu ends it.");

  term.onData((text) => {
    if (socket.readyState === WebSocket.OPEN && !ended) send(encoder.encode(text));
  });
  // Bytes that are not text (old mouse reports): each character is one byte.
  term.onBinary((text) => {
    if (socket.readyState === WebSocket.OPEN && !ended) {
      send(Uint8Array.from(text, (c) => c.charCodeAt(0) & 255));
    }
  });

  // The terminal parses what it is given later, in its own time; a message or the close is
  // acted on once everything before it is on the screen.
  const afterOutput = (action) => term.write("", action);

  socket.onmessage = (event) => {
    if (typeof event.data !== "string") {
      term.write(new Uint8Array(event.data));
    } else {
      const message = JSON.parse(event.data);
      afterOutput(() => control(message));
    }
  };

  const applications = (n) => n === 1 ? "one application" : `${n} applications`;
  const minutes = (s) => s % 60 === 0 ? (s === 60 ? "a minute" : `${s / 60} minutes`)
    : `${s} seconds`;

  const control = (message) => {
    if (message.type === "full" || message.type === "client-full") {
      full = true;
      if (message.type === "full") {
        $("limit").textContent = applications(message.limit);
      } else {
        $("full-title").textContent = "Your seats are taken.";
        $("full-why").textContent = `This server runs ${applications(message.limit)} at ` +
          "once for one address, and yours are open in other pages. Close one of them " +
          "and try again.";
      }
      $("screen").hidden = true;
      $("full").hidden = false;
      status("");
    } else if (message.type === "idle") {
      idle = true;
      document.body.dataset.idle = String(message.after);
      $("screen").classList.add("stopped");
      status(`No key for ${minutes(message.after)}: the run was ended and its seat ` +
        "given to others. Nothing of it was kept.");
      $("after").hidden = false;
    } else if (message.type === "error") {
      status(message.message);
    } else if (message.type === "ended") {
      ended = true;
      document.body.dataset.ended = message.how;
      status(message.how === "exit 0" ? "The run has ended."
        : `The run has ended (${message.how}).`);
      $("after").hidden = false;
    } else if (message.type === "download") {
      const link = $("download");
      link.href = message.url;
      link.download = message.name;
      link.textContent = `Download ${message.name}`;
      $("size").textContent = `(${message.bytes} bytes)`;
      $("kept").textContent = Math.round(message.kept_for / 60);
      $("offer").hidden = false;
    }
  };

  socket.onclose = () => afterOutput(() => {
    if (full || idle) return;
    $("offer").hidden = true;
    $("after").hidden = false;
    status(ended ? "The run has ended; the session is closed." : "The connection has ended.");
  });

  $("again").onclick = () => location.reload();
  $("retry").onclick = () => location.reload();
})();
