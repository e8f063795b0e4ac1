// An editor's side of a session with `corvc lsp`, driven through the protocol
// library that editors use: initialize, open, change and save documents and
// receive their diagnostics, a request the server does not serve, shutdown and
// exit. The diagnostics expected for a text are those that `corvc --check
// --json` reports for the same text beside the document, moved to the
// protocol's zero-based places; each text must also bring the kinds of report
// it was written for (lexer, parse and type errors, warnings, reports from an
// included file).
//
// usage: node client.mjs CORVC [EMULATOR]
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const require = createRequire(import.meta.url);
let rpc;
try {
  rpc = require('vscode-languageserver-protocol/node');
} catch (error) {
  // Without them nothing can be checked: a skip (77) for CTest.
  console.error(`${error.message}\nskipped: the LSP client packages are missing: run scripts/install-deps`);
  process.exit(77);
}

const [corvc, emulator] = process.argv.slice(2);
const command = emulator ? [emulator, resolve(corvc)] : [resolve(corvc)];
const folder = mkdtempSync(join(tmpdir(), 'corvc-lsp-'));
const timer = setTimeout(() => fail(new Error('no answer from corvc lsp in time')), 600000);

// The server, ended by fail so that no corvc outlives a failed session.
let server = null;

function fail(error) {
  console.error(error);
  if (server && server.exitCode === null && server.signalCode === null) server.kill('SIGKILL');
  rmSync(folder, { recursive: true, force: true });
  process.exit(1);
}

// Where a byte column (1-based) of a line of the text stands in UTF-16 code
// units, the protocol's own: the start and end of the character there (a
// column inside a character's bytes stands for the character), or as far past
// the line's end as the column is.
function utf16Range(text, line, column) {
  const byte = Math.max(column, 1) - 1;
  let bytes = 0;
  let units = 0;
  for (const character of text.split('\n')[line] ?? '') {
    const size = Buffer.byteLength(character);
    if (bytes + size > byte) return [units, units + character.length];
    bytes += size;
    units += character.length;
  }
  return [units + byte - bytes, units + byte - bytes + 1];
}

// What `corvc --check --json` says of the text, as the server should publish it.
function expectedDiagnostics(path, text) {
  writeFileSync(path, text);
  const run = spawnSync(command[0], [...command.slice(1), '--check', '--json', path], { cwd: folder });
  const lines = new TextDecoder('utf-8', { fatal: true }).decode(run.stderr).split('\n');
  const diagnostics = [];
  for (const line of lines.filter((l) => l.startsWith('{'))) {
    const d = JSON.parse(line);
    assert.deepEqual(Object.keys(d), ['severity', 'kind', 'file', 'line', 'column', 'message']);
    if (d.file.startsWith('<')) continue;
    const here = d.file === path;
    const l = here ? Math.max(d.line, 1) - 1 : 0;
    const [c, e] = here ? utf16Range(text, l, d.column) : [0, 1];
    diagnostics.push({
      range: { start: { line: l, character: c }, end: { line: l, character: e } },
      severity: d.severity === 'error' ? 1 : 2,
      source: 'corvc',
      message: (here ? '' : `${d.file}: `) + `${d.kind}: ${d.message}`,
    });
  }
  return diagnostics;
}

async function main() {
  server = spawn(command[0], [...command.slice(1), 'lsp'], { cwd: folder, stdio: ['pipe', 'pipe', 'pipe'] });
  server.stderr.resume();
  server.on('error', fail);
  let exitSent = false;
  const exited = new Promise((done) => server.on('exit', (code) => {
    if (!exitSent) fail(new Error(`corvc lsp ended early, with status ${code}`));
    done(code);
  }));
  const connection = rpc.createProtocolConnection(
    new rpc.StreamMessageReader(server.stdout),
    new rpc.StreamMessageWriter(server.stdin),
  );
  const published = [];
  let waiting = null;
  connection.onNotification(rpc.PublishDiagnosticsNotification.type, (params) => {
    published.push(params);
    if (waiting) waiting();
  });
  connection.listen();
  async function nextDiagnostics() {
    while (published.length === 0) await new Promise((done) => (waiting = done));
    return published.shift();
  }

  const init = await connection.sendRequest(rpc.InitializeRequest.type, {
    processId: process.pid,
    rootUri: pathToFileURL(folder).href,
    capabilities: {},
  });
  assert.deepEqual(init.capabilities.textDocumentSync, {
    openClose: true,
    change: rpc.TextDocumentSyncKind.Full,
    save: { includeText: true },
  });
  assert.equal(init.serverInfo.name, 'corvc');
  // Offered no encoding, the server counts positions in UTF-16 code units
  // and says nothing of it.
  assert.equal(init.capabilities.positionEncoding, undefined);
  await connection.sendNotification(rpc.InitializedNotification.type, {});

  // A folder name with a blank: the URI carries it as %20.
  mkdirSync(join(folder, 'my docs'));
  const path = join(folder, 'my docs', 'game.cv');
  const uri = pathToFileURL(path).href;
  assert.match(uri, /%20/);
  // The oracle stands beside the document, so that includes find the same files.
  const oracle = join(folder, 'my docs', 'oracle.cv');
  const part = join(folder, 'my docs', 'part.cvh');
  writeFileSync(part, 'var part_value: i32 = true\nfn helper()\n  var idle = 0\nendfn\n');
  writeFileSync(join(folder, 'my docs', 'broken.cvh'), 'fn h(\n');

  // Each step sends one notification and must get the diagnostics of the text
  // the server was given, of the kinds listed ('part.cvh: ' marks a report
  // from the included file, which the server puts at the document's start).
  const texts = {
    empty: '',
    comment: '// a comment\n',
    lexer: 'var x = 1 @ 2\n',
    letter: '// ok\nvar é = 1\n',
    // Characters of two, three and four bytes before the error.
    wide: 'var s = str_concat("é€😀", 5)\n',
    wideLexer: '// é€😀\nvar t = "é€😀" + @ + "😀"\n',
    tab: 'x\n\t`\n',
    parse: 'fn f(\n  return 1\nendfn\nvar = 2\n',
    type: 'var x: i32 = "text"\nfn g(): bool\n  return 1 + true\nendfn\n',
    warnings: 'fn f(): i32\n  var unused = 1\n  return 2\n  print_i32(3)\nendfn\nprint_i32(f())\n',
    included: 'include "part.cvh"\nvar y: bool = part_value\n',
    brokenInclude: '// first\ninclude "broken.cvh"\nvar y = 1\n',
  };
  const steps = [
    ['open', 'comment', []],
    ['change', 'lexer', ['lexer error']],
    ['change', 'letter', ['lexer error', 'lexer error']],
    ['change', 'wide', ['type error']],
    ['change', 'wideLexer', ['lexer error']],
    ['save', 'tab', ['lexer error']],
    ['save on disk', 'lexer', ['lexer error']],
    ['change', 'parse', ['parse error', 'parse error', 'parse error']],
    ['change', 'type', ['type error', 'type error']],
    ['save', 'warnings', ['warning', 'warning']],
    ['change', 'included', ['part.cvh: type error', 'part.cvh: warning', 'type error']],
    ['change', 'brokenInclude', ['broken.cvh: parse error']],
    ['save on disk', 'included', ['part.cvh: type error', 'part.cvh: warning', 'type error']],
    ['change', 'empty', []],
  ];
  let version = 1;
  for (let i = 0; i < steps.length; i++) {
    const [what, name, kinds] = steps[i];
    const text = texts[name];
    if (what === 'open') {
      await connection.sendNotification(rpc.DidOpenTextDocumentNotification.type, {
        textDocument: { uri, languageId: 'corvane', version, text },
      });
    } else if (what === 'change') {
      await connection.sendNotification(rpc.DidChangeTextDocumentNotification.type, {
        textDocument: { uri, version: ++version },
        contentChanges: [{ text }],
      });
    } else if (what === 'save') {
      await connection.sendNotification(rpc.DidSaveTextDocumentNotification.type, { textDocument: { uri }, text });
    } else if (what === 'save on disk') {
      writeFileSync(path, text);
      await connection.sendNotification(rpc.DidSaveTextDocumentNotification.type, { textDocument: { uri } });
    }
    const got = await nextDiagnostics();
    const where = `step ${i} (${what} ${name})`;
    assert.equal(got.uri, uri, where);
    assert.deepEqual(got.diagnostics, expectedDiagnostics(oracle, text), `${where}: ${JSON.stringify(text)}`);
    const included = join(folder, 'my docs') + '/';
    const seen = got.diagnostics.map((d) => {
      const from = d.message.startsWith(included) ? d.message.slice(included.length, d.message.indexOf(': ')) : '';
      if (from) assert.deepEqual(d.range.start, { line: 0, character: 0 }, where);
      const kind = d.message.slice(from ? included.length + from.length + 2 : 0).split(':')[0];
      assert.equal(d.severity, kind === 'warning' ? 2 : 1, where);
      return (from ? `${from}: ` : '') + kind;
    });
    assert.deepEqual(seen, kinds, where);
  }
  await assert.rejects(
    connection.sendRequest(rpc.HoverRequest.type, { textDocument: { uri }, position: { line: 0, character: 0 } }),
    (error) => error.code === -32601 && error.message === 'not supported',
  );

  assert.equal(await connection.sendRequest(rpc.ShutdownRequest.type), null);
  exitSent = true;
  await connection.sendNotification(rpc.ExitNotification.type);
  assert.equal(await exited, 0);
  assert.equal(published.length, 0, 'no notification beyond one per document event');
  connection.dispose();
  clearTimeout(timer);
  rmSync(folder, { recursive: true, force: true });
  console.log('corvc lsp: a whole editor session passed');
}

main().catch(fail);
