// The bridge's page script for WebView2, run in Node against a stand-in chrome.webview
// (no WebView2 runs here): requests go out as text, each reply event settles the request of
// its id, and nothing of the page can reroute it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import vm from 'node:vm';

const tool = process.env.TAVRISOL_PRINT_BRIDGE_SCRIPT;
if (!tool) throw new Error('TAVRISOL_PRINT_BRIDGE_SCRIPT must name print_bridge_script');
const script = execFileSync(tool, ['webview2'], { encoding: 'utf8' });

// A page with the stand-in transport: what the page posted, and a way to answer.
function page({ failPost = false } = {}) {
  const listeners = [];
  const posted = [];
  const webview = {
    postMessage(text) {
      if (failPost) throw new Error('gone');
      posted.push(text);
    },
    addEventListener(type, listener) {
      if (type === 'message') listeners.push(listener);
    },
  };
  const window = { chrome: { webview } };
  const context = vm.createContext({ window, JSON, Promise, Object, String });
  vm.runInContext(script, context);
  const reply = (data) => listeners.forEach((listener) => listener({ data }));
  return { window, posted, reply, webview };
}

test('a call posts one text and settles with its own reply', async () => {
  const { window, posted, reply } = page();
  const status = window.__TAVRISOL__.invoke('vpn_get_status');
  const ping = window.__TAVRISOL__.invoke('vpn_ping', { host: 'h', port: 443 });
  assert.deepEqual(posted.map((text) => JSON.parse(text)), [
    { cmd: 'vpn_get_status', args: {}, id: 1 },
    { cmd: 'vpn_ping', args: { host: 'h', port: 443 }, id: 2 },
  ]);
  // Out of order, with a stray reply to no request in between.
  reply({ id: 2, ok: false, error: 'Invalid port: 443' });
  reply({ id: 7, ok: true, value: 'stray' });
  reply({ id: 1, ok: true, value: 'disconnected' });
  assert.equal(await status, 'disconnected');
  await assert.rejects(ping, (error) => error === 'Invalid port: 443');
});

test('openUrl resolves with nothing and a second reply to the same id is ignored', async () => {
  const { window, posted, reply } = page();
  const opened = window.__TAVRISOL__.openUrl('https://pay.example/');
  assert.deepEqual(JSON.parse(posted[0]), { openUrl: 'https://pay.example/', id: 1 });
  reply({ id: 1, ok: true, value: null });
  reply({ id: 1, ok: false, error: 'late' });
  assert.equal(await opened, undefined);
});

test('what cannot be sent, or reaches no transport, is rejected with a text', async () => {
  const { window } = page();
  await assert.rejects(window.__TAVRISOL__.invoke('vpn_ping', { n: 1n }),
    (error) => typeof error === 'string' && error.startsWith('The arguments cannot be sent: '));
  const gone = page({ failPost: true });
  await assert.rejects(gone.window.__TAVRISOL__.invoke('vpn_get_status'),
    (error) => typeof error === 'string' && error.startsWith('The native bridge cannot be reached: '));
});

test('the object is frozen, cannot be replaced, and ignores later changes to the transport', async () => {
  const { window, posted, reply, webview } = page();
  const bridge = window.__TAVRISOL__;
  assert.ok(Object.isFrozen(bridge));
  const descriptor = Object.getOwnPropertyDescriptor(window, '__TAVRISOL__');
  assert.equal(descriptor.writable, false);
  assert.equal(descriptor.configurable, false);
  webview.postMessage = () => { throw new Error('rerouted'); };
  const status = bridge.invoke('vpn_get_status');
  assert.equal(posted.length, 1);
  reply({ id: 1, ok: true, value: 'connected' });
  assert.equal(await status, 'connected');
});

test('a page without chrome.webview gets no bridge', () => {
  const context = vm.createContext({ window: {}, JSON, Promise, Object, String });
  vm.runInContext(script, context);
  assert.equal(context.window.__TAVRISOL__, undefined);
});
